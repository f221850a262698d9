/*
 * Checks basic authentication objects and the registry of authentication classes. Credentials go
 * in through the setters, rest as lines in ParamLines and come out as "Basic " plus the Base64 of
 * user:password, so the tests decode that text or look at the lines themselves. What NextStep
 * answers depends on ChallengeLines, the user name and StepNumber, which is why these are filled
 * in bit by bit. The registry is shared by free functions, so a name added here stays until it is
 * unregistered.
 */
#include "Protocols/IdAuthentication.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "Protocols/IdCoderMIME.h"

namespace httpserver {
namespace {

TEST(IdAuthenticationTest, BasicCredentialsText) {
  const std::pair<std::string, std::string> accounts[] = {
      {"u", "p"}, {"", ""}, {"user", "pa:ss:word"}, {"", "secret"}, {"Aladdin", "open sesame"}};
  for (const auto& [user, password] : accounts) {
    TIdBasicAuthentication auth;
    auth.SetAuthUserName(user);
    auth.SetAuthPassword(password);
    const std::string text = auth.CredentialsText();
    ASSERT_TRUE(text.starts_with("Basic ")) << text;
    // substr(6) drops "Basic " with its blank. For "user" and "pa:ss:word" the decoded text is
    // "user:pa:ss:word", so colons in the password pass through as they are.
    EXPECT_EQ(TIdDecoderMIME::DecodeString(text.substr(6)), user + ":" + password);
  }
  TIdBasicAuthentication empty;
  EXPECT_EQ(empty.CredentialsText(), "Basic Og==");  // Base64 of a lone colon
  TIdBasicAuthentication known;
  known.SetAuthUserName("Aladdin");
  known.SetAuthPassword("open sesame");
  EXPECT_EQ(known.CredentialsText(), "Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==");
}

TEST(IdAuthenticationTest, LongPasswordWithCommasSurvivesTheParameterList) {
  // Folding the parameter line would turn "a,b" into "a, b" when read back.
  std::string password;
  // Makes 100 characters with 20 commas and no blank, so a fold at a comma would show up as a
  // changed password.
  for (int i = 0; i < 20; ++i) password += "word,";
  TIdBasicAuthentication auth;
  auth.SetAuthUserName("user");
  auth.SetAuthPassword(password);
  EXPECT_EQ(auth.AuthPassword(), password);
  EXPECT_EQ(TIdDecoderMIME::DecodeString(auth.CredentialsText().substr(6)), "user:" + password);
}

TEST(IdAuthenticationTest, ParametersLiveInTheParameterLines) {
  TIdBasicAuthentication auth;
  auth.SetAuthUserName("alice");
  auth.SetAuthPassword("pw");
  ASSERT_EQ(auth.ParamLines.Count(), 2);
  EXPECT_EQ(auth.ParamLines[0], "Username: alice");
  EXPECT_EQ(auth.ParamLines[1], "Password: pw");
  // Put replaces the stored line directly, so the next read proves that AuthUserName looks in
  // ParamLines and keeps no copy of its own.
  auth.ParamLines.Put(0, "USERNAME: bob");  // names match without regard to case
  EXPECT_EQ(auth.AuthUserName(), "bob");
  // An empty name removes its line instead of leaving a bare "Username:", so the count falls from
  // 2 to 1.
  auth.SetAuthUserName("");
  EXPECT_EQ(auth.ParamLines.Count(), 1);
}

TEST(IdAuthenticationTest, BasicNextStepReadsTheChallengeAndCountsSteps) {
  TIdBasicAuthentication auth;
  EXPECT_EQ(auth.StepCount(), 1);
  EXPECT_FALSE(auth.KeepsConnection());
  EXPECT_EQ(auth.ChallengeLine("Basic"), "");  // no challenge lines at all
  EXPECT_EQ(auth.NextStep(), TIdAuthWhatsNext::wnAskTheProgram);

  auth.ChallengeLines = std::make_unique<TIdHeaderList>();
  auth.ChallengeLines->Add("Digest realm=\"other\"");
  auth.ChallengeLines->Add("basic realm=\"lower\"");  // the method name compares exactly
  auth.ChallengeLines->Add("Basic realm=\"My Realm\", charset=\"UTF-8\"");
  EXPECT_EQ(auth.ChallengeLine("Basic"), "Basic realm=\"My Realm\", charset=\"UTF-8\"");

  // A name without a password is enough to move from asking the program to sending a request.
  auth.SetAuthUserName("u");
  EXPECT_EQ(auth.NextStep(), TIdAuthWhatsNext::wnDoRequest);
  EXPECT_EQ(auth.RealmText, "My Realm");
  // RealmText has lost the quotes, but the parameter lines keep them as the challenge sent them.
  EXPECT_EQ(auth.ParamLines.ValueByName("realm"), "\"My Realm\"");
  EXPECT_EQ(auth.ParamLines.ValueByName("charset"), "\"UTF-8\"");

  // StepNumber is set by hand to reach the later branches: 1 fails, 2 sends a request again.
  auth.StepNumber = 1;
  EXPECT_EQ(auth.NextStep(), TIdAuthWhatsNext::wnFail);
  auth.StepNumber = 2;
  EXPECT_EQ(auth.NextStep(), TIdAuthWhatsNext::wnDoRequest);
  auth.ResetSteps();
  EXPECT_EQ(auth.StepNumber, 0);
}

class TestAuthentication : public TIdBasicAuthentication {
 public:
  static constexpr std::string_view kClassName = "TestAuthentication";
  const char* ClassName() const override { return kClassName.data(); }
};

// Turns the duplicate-name exception into its message, so both outcomes compare as text. On
// success the name stays registered and the caller has to remove it.
std::string RegisterError(std::string_view name, const TIdAuthenticationClass& authClass) {
  try {
    RegisterAuthMethod(name, authClass);
  } catch (const EIdAlreadyRegisteredAuthenticationMethod& e) {
    return e.Message();
  }
  return "(nothing raised)";
}

TEST(IdAuthenticationTest, RegistryHoldsBasicAndRefusesDuplicateNames) {
  const auto names = RegisteredAuthMethods();
  EXPECT_NE(std::find(names.begin(), names.end(), "Basic"), names.end());
  EXPECT_EQ(RegisterError("bAsIc", AuthenticationClassOf<TestAuthentication>()),
            "This authentication method is already registered with class name TIdBasicAuthentication.");

  RegisterAuthMethod("Test", AuthenticationClassOf<TestAuthentication>());
  EXPECT_EQ(RegisterError("TEST", AuthenticationClassOf<TIdBasicAuthentication>()),
            "This authentication method is already registered with class name TestAuthentication.");
  UnregisterAuthMethod("test");
  EXPECT_EQ(RegisterError("Test", AuthenticationClassOf<TestAuthentication>()), "(nothing raised)");
  // The RegisterError call just above succeeded and so registered the name once more.
  UnregisterAuthMethod("Test");

  const auto made = AuthenticationClassOf<TIdBasicAuthentication>().Create();
  EXPECT_STREQ(made->ClassName(), "TIdBasicAuthentication");
}

}  // namespace
}  // namespace httpserver
