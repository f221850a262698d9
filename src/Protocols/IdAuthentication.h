// HTTP authentication methods (Basic) and the process-wide registry of method names.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Protocols/IdHeaderList.h"
#include "core/IdException.h"
#include "platform/Persistent.h"

namespace httpserver {

/// Raised when a method name is registered twice.
HTTPSERVER_DECLARE_EXCEPTION(EIdAlreadyRegisteredAuthenticationMethod, EIdException);

/// What an authentication object asks its caller to do next.
enum class TIdAuthWhatsNext {
  wnAskTheProgram = 0,  // credentials are missing and must be supplied by the caller
  wnDoRequest = 1,      // send the request with credentials
  wnFail = 2,           // the credentials were already tried and the exchange has failed
};

/// One authentication method: its parameters, the server's challenge lines and the step reached.
/// Created per use on the calling thread and never shared.
class TIdAuthentication : public TPersistent {
 public:
  TIdAuthentication();
  TIdAuthentication(const TIdAuthentication&) = delete;
  TIdAuthentication& operator=(const TIdAuthentication&) = delete;

  const char* ClassName() const override { return "TIdAuthentication"; }

  /// Step of the exchange reached.
  int StepNumber = 0;
  /// Parameters as header lines ("Username", "Password", challenge parameters). Owned.
  TIdHeaderList ParamLines;
  /// The server's challenge lines; absent unless given. Owned.
  std::unique_ptr<TIdHeaderList> ChallengeLines;

  std::string AuthUserName() const { return ParamLines.ValueByName("username"); }
  void SetAuthUserName(std::string_view value) { ParamLines.SetValueByName("Username", value); }
  std::string AuthPassword() const { return ParamLines.ValueByName("password"); }
  void SetAuthPassword(std::string_view value) { ParamLines.SetValueByName("Password", value); }

  /// Reads the challenge and says what to do next.
  virtual TIdAuthWhatsNext NextStep() = 0;
  /// Number of steps the method takes.
  virtual int StepCount() const { return 0; }
  /// Starts the exchange over.
  virtual void ResetSteps() {}
  /// The Authorization value.
  virtual std::string CredentialsText() = 0;
  /// Whether the method needs the connection kept between its steps.
  virtual bool KeepsConnection() const = 0;

  /// The first challenge line that begins with `methodName` (exact); empty when none or no lines.
  std::string ChallengeLine(std::string_view methodName) const;
};

/// HTTP Basic authentication: the Authorization value is "Basic " and the Base64 of user:password.
class TIdBasicAuthentication : public TIdAuthentication {
 public:
  static constexpr std::string_view kClassName = "TIdBasicAuthentication";
  TIdBasicAuthentication() = default;
  const char* ClassName() const override { return kClassName.data(); }

  /// The realm of the last challenge read, without its quotes.
  std::string RealmText;

  TIdAuthWhatsNext NextStep() override;
  int StepCount() const override { return 1; }
  void ResetSteps() override { StepNumber = 0; }
  std::string CredentialsText() override;
  bool KeepsConnection() const override { return false; }
};

/// Makes a new object of one authentication class.
using TIdAuthenticationFactory = std::unique_ptr<TIdAuthentication> (*)();

/// An authentication class: its name and how to make an object of it.
struct TIdAuthenticationClass {
  std::string_view ClassName;
  TIdAuthenticationFactory Create = nullptr;
};

/// The class description of T (which names itself with a static kClassName).
template <class T>
TIdAuthenticationClass AuthenticationClassOf() {
  return {T::kClassName, []() -> std::unique_ptr<TIdAuthentication> { return std::make_unique<T>(); }};
}

/// A registry entry: the class registered for a method name.
struct TAuthListObject {
  TIdAuthenticationClass AuthClass;
};

/// Adds `name` with `authClass` to the process-wide registry, which holds "Basic" from the start.
/// Raises EIdAlreadyRegisteredAuthenticationMethod when the name (without regard to case) is there.
/// Meant for start-up on the main thread; the registry is locked anyway.
void RegisterAuthMethod(std::string_view name, const TIdAuthenticationClass& authClass);
/// Removes `name` from the registry; nothing when it is not there.
void UnregisterAuthMethod(std::string_view name);
/// The registered method names, in registration order.
std::vector<std::string> RegisteredAuthMethods();

}  // namespace httpserver
