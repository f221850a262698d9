// The record of one received HTTP request, filled by the request cycle and read by the application.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "Protocols/IdCookie.h"
#include "Protocols/IdHTTPHeaderInfo.h"
#include "Protocols/IdHTTPSession.h"
#include "platform/Classes.h"

namespace httpserver {

/// Row of the command table: the method of a request line.
enum THTTPCommandKind : int {
  hcUnknown = 0,
  hcHEAD = 1,
  hcGET = 2,
  hcPOST = 3,
  hcDELETE = 4,
  hcPUT = 5,
  hcTRACE = 6,
  hcOPTIONS = 7,
};

/// One received request: the typed header fields, the request line's parts, the body, the decoded
/// parameters, the cookies and the credentials the client sent. Made and destroyed by the request
/// cycle on the connection's thread; never shared. It holds its session but never ends it.
class TIdHTTPRequestInfo : public TIdRequestHeaderInfo {
 public:
  TIdHTTPRequestInfo() = default;
  const char* ClassName() const override { return "TIdHTTPRequestInfo"; }

  /// An Authorization line with a non-empty value was present.
  bool HasAuthorization = false;
  /// The cookies the client sent, in the order they appeared.
  TIdServerCookies Cookies;
  /// Decoded parameters, one "name=value" line each, in order; duplicates stay.
  TStringList DecodedParams;
  /// The request body, positioned at 0; a memory stream unless OnCreatePostStream gave another.
  std::unique_ptr<TStream> RequestBody;
  /// The request line exactly as read.
  std::string RequestLine;
  /// IP address of the client.
  std::string PeerAddress;
  /// The request's session, or none.
  TIdHTTPSessionPtr Session;
  /// The request target without its query, URL-decoded.
  std::string DocumentPath;
  /// The method word, upper-cased.
  std::string CommandText;
  /// The text after the last blank of the request line.
  std::string ProtocolVersion;
  /// Credentials of a Basic Authorization line.
  std::string AuthUsername;
  std::string AuthPassword;
  /// FormText, then "&" and QueryText when both are non-empty.
  std::string CombinedParams;
  /// The text after the first "?" of the request target, undecoded.
  std::string QueryText;
  /// The whole request body as text.
  std::string FormText;
  /// Row of the command table; hcUnknown for a method not in it.
  THTTPCommandKind CommandKind = hcUnknown;

  /// Replaces DecodedParams with the parameters of `text`: pieces between "&", each with "+" read as
  /// a blank and %xx escapes decoded, one line per piece (empty pieces included).
  virtual void DecodeParams(std::string_view text);
  /// The value of the first parameter named `name` (without regard to case); empty when absent.
  std::string Param(std::string_view name) const { return DecodedParams.Values(name); }
};

}  // namespace httpserver
