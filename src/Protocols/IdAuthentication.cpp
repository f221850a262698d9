/*
 * Works out the next step of a Basic authentication exchange, builds the credentials, and keeps
 * the process-wide list of method names. NextStep reads the challenge into ParamLines, which also
 * holds the user name and password that CredentialsText encodes. The registry functions share one
 * list and hold its lock while they read or change it.
 */
#include "Protocols/IdAuthentication.h"

#include <mutex>
#include <utility>

#include "Protocols/IdCoderMIME.h"
#include "Protocols/IdGlobalProtocols.h"
#include "platform/SysUtils.h"

namespace httpserver {

TIdAuthentication::TIdAuthentication() {
  // Folding would put a space into a long user name or password at a comma when it is read back.
  ParamLines.FoldOnSet = false;
}

std::string TIdAuthentication::ChallengeLine(std::string_view methodName) const {
  if (!ChallengeLines) return {};
  for (const std::string& line : *ChallengeLines) {
    if (std::string_view(line).starts_with(methodName)) return line;
  }
  return {};
}

TIdAuthWhatsNext TIdBasicAuthentication::NextStep() {
  // The challenge parameters become header lines: realm="x" is kept as realm: "x".
  std::string params = ChallengeLine("Basic");
  CutToken(params, " ");
  while (!params.empty()) {
    std::string piece = CutToken(params, ", ");
    // Only the first equals sign is replaced, so one inside the value survives.
    if (const auto eq = piece.find('='); eq != std::string::npos) piece.replace(eq, 1, ": ");
    ParamLines.Add(std::move(piece));
  }
  const std::string realm = ParamLines.ValueByName("realm");
  // Drops the two quotes: "x" is three characters long and gives x. Below two characters, size() -
  // 2 would wrap around.
  RealmText = realm.size() >= 2 ? realm.substr(1, realm.size() - 2) : std::string();

  // StepNumber is only read here, never advanced. At step 0 an empty user name asks the program,
  // while an empty password does not.
  switch (StepNumber) {
    case 0:
      return AuthUserName().empty() ? TIdAuthWhatsNext::wnAskTheProgram : TIdAuthWhatsNext::wnDoRequest;
    case 1:
      return TIdAuthWhatsNext::wnFail;
    default:
      return TIdAuthWhatsNext::wnDoRequest;
  }
}

std::string TIdBasicAuthentication::CredentialsText() {
  // User a with password b gives a:b, encoded as YTpi.
  return "Basic " + TIdEncoderMIME::EncodeString(AuthUserName() + ":" + AuthPassword());
}

namespace {

struct Registry {
  std::mutex lock;
  std::vector<std::pair<std::string, TAuthListObject>> methods;

  Registry() {
    methods.emplace_back("Basic", TAuthListObject{AuthenticationClassOf<TIdBasicAuthentication>()});
  }
};

// Made on first use with the Basic method in it, so it holds Basic before anyone can ask.
Registry& AuthMethodRegistry() {
  static Registry registry;
  return registry;
}

}  // namespace

void RegisterAuthMethod(std::string_view name, const TIdAuthenticationClass& authClass) {
  Registry& registry = AuthMethodRegistry();
  // Held over both the search and the insertion, so two threads cannot add the same name.
  std::lock_guard guard(registry.lock);
  for (const auto& [known, entry] : registry.methods) {
    if (SameText(known, name)) {
      throw EIdAlreadyRegisteredAuthenticationMethod(
          Format("This authentication method is already registered with class name %.*s.",
                 static_cast<int>(entry.AuthClass.ClassName.size()), entry.AuthClass.ClassName.data()));
    }
  }
  // The name is copied, but ClassName stays a view, so its text must outlive the entry.
  registry.methods.emplace_back(std::string(name), TAuthListObject{authClass});
}

void UnregisterAuthMethod(std::string_view name) {
  Registry& registry = AuthMethodRegistry();
  std::lock_guard guard(registry.lock);
  // Basic can be removed too, and stays away until registered again, because the constructor that
  // adds it runs once.
  std::erase_if(registry.methods, [&](const auto& method) { return SameText(method.first, name); });
}

std::vector<std::string> RegisteredAuthMethods() {
  Registry& registry = AuthMethodRegistry();
  std::lock_guard guard(registry.lock);
  std::vector<std::string> names;
  for (const auto& method : registry.methods) names.push_back(method.first);
  return names;
}

}  // namespace httpserver
