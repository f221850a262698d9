// The errors of the HTTP server engine and their fixed messages.
#pragma once

#include <string>
#include <utility>

#include "core/IdException.h"

namespace httpserver {

/// Base of the HTTP server's errors; carries no message of its own.
HTTPSERVER_DECLARE_EXCEPTION(EIdHTTPServerError, EIdException);
/// "Header has already been written."
HTTPSERVER_DECLARE_EXCEPTION(EIdHTTPHeaderAlreadyWritten, EIdHTTPServerError);
/// "Error in parsing command."
HTTPSERVER_DECLARE_EXCEPTION(EIdHTTPErrorParsingCommand, EIdHTTPServerError);
/// "Unsupported authorization scheme."
HTTPSERVER_DECLARE_EXCEPTION(EIdHTTPUnsupportedAuthorisationScheme, EIdHTTPServerError);
/// "Cannot change session state when the server is active."
HTTPSERVER_DECLARE_EXCEPTION(EIdHTTPCannotSwitchSessionStateWhenActive, EIdHTTPServerError);
/// A response header line or cookie would carry CR, LF or NUL into the header block.
HTTPSERVER_DECLARE_EXCEPTION(EIdHTTPInvalidHeaderValue, EIdHTTPServerError);

/// A request the server will not serve (malformed, too large, an unsupported framing or version):
/// it is answered with `StatusCode()` and the connection is closed. The message is the status text.
/// A handler's body sink may raise it too (a body past a limit, a part that cannot be stored), with
/// an explanation that the client gets as the plain-text body instead of the standard page.
class EIdHTTPRequestRefused : public EIdHTTPServerError {
 public:
  EIdHTTPRequestRefused(int statusCode, std::string message, std::string explanation = {})
      : EIdHTTPServerError(std::move(message)), statusCode_(statusCode), explanation_(std::move(explanation)) {}
  const char* ClassName() const noexcept override { return "EIdHTTPRequestRefused"; }
  int StatusCode() const noexcept { return statusCode_; }
  const std::string& Explanation() const noexcept { return explanation_; }

 private:
  int statusCode_;
  std::string explanation_;
};

inline constexpr const char* RSHTTPHeaderAlreadyWritten = "Header has already been written.";
inline constexpr const char* RSHTTPErrorParsingCommand = "Error in parsing command.";
inline constexpr const char* RSHTTPUnsupportedAuthorisationScheme = "Unsupported authorization scheme.";
inline constexpr const char* RSHTTPCannotSwitchSessionStateWhenActive =
    "Cannot change session state when the server is active.";
inline constexpr const char* RSHTTPInvalidHeaderValue =
    "A response header or cookie holds a line break or NUL character.";

}  // namespace httpserver
