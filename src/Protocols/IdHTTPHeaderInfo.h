// Typed header records of HTTP messages: the entity fields shared by requests and responses, and the
// request and response fields, each parsed from and built into raw header lines.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Protocols/IdAuthentication.h"
#include "Protocols/IdHeaderList.h"
#include "platform/DateTime.h"
#include "platform/Persistent.h"

namespace httpserver {

/// The fields that requests and responses share (content type, length, range, dates) and the raw
/// header lines they are read from or written to. A record belongs to one request on one connection
/// thread and is never shared. A new record holds the values that ResetFields gives.
class TIdEntityHeaderInfo : public TPersistent {
 public:
  TIdEntityHeaderInfo();
  TIdEntityHeaderInfo(const TIdEntityHeaderInfo&) = delete;
  TIdEntityHeaderInfo& operator=(const TIdEntityHeaderInfo&) = delete;

  const char* ClassName() const override { return "TIdEntityHeaderInfo"; }

  /// Written as the Cache-control line; never parsed or reset.
  std::string CacheControl;
  /// The header lines as received or as built for sending. FoldWidth 1024.
  TIdHeaderList RawLines;
  std::string Connection;
  std::string ContentEncoding;
  std::string ContentLanguage;
  /// Last byte of the Content-Range.
  std::int64_t ContentRangeEnd = 0;
  /// First byte of the Content-Range.
  std::int64_t ContentRangeStart = 0;
  /// Complete length after the slash of the Content-Range.
  std::int64_t ContentRangeInstanceLength = 0;
  std::string ContentType;
  std::string ContentVersion;
  /// Local date-times; 0 means none.
  TDateTime Date = 0;
  TDateTime Expires = 0;
  TDateTime LastModified = 0;
  /// Never reset.
  std::string Pragma;

  /// Content-Length; -1 means none.
  std::int64_t ContentLength() const { return contentLength_; }
  /// Sets the length and whether it counts as given (0 or more).
  void SetContentLength(std::int64_t value) {
    contentLength_ = value;
    contentLengthGiven_ = value >= 0;
  }
  /// On when ContentLength was last set, by parsing or by its setter, to 0 or more.
  bool ContentLengthGiven() const { return contentLengthGiven_; }
  bool ContentRangeGiven() const { return ContentRangeEnd > 0; }
  bool InstanceLengthGiven() const { return ContentRangeInstanceLength > 0; }

  /// Extra lines the application wants sent, after the built lines.
  TIdHeaderList& CustomHeaders() { return customHeaders_; }
  const TIdHeaderList& CustomHeaders() const { return customHeaders_; }
  /// Copies the lines of `value`.
  void SetCustomHeaders(const TIdHeaderList& value) { customHeaders_.Assign(value); }

  /// Fills the fields from RawLines without changing RawLines. Never fails on the lines' contents.
  virtual void ParseHeaderLines();
  /// Clears RawLines and rebuilds it from the fields, then appends CustomHeaders.
  virtual void BuildHeaderLines();
  /// Puts the fields back to their defaults and clears RawLines.
  virtual void ResetFields();
  /// Copies the fields of another header record: the entity fields and raw lines; a request record
  /// copies only the request fields of another request record.
  virtual void AssignFields(const TIdEntityHeaderInfo& source);

  /// Header records take AssignFields; any other source raises the assign failure.
  void Assign(const TPersistent& source) override;

 private:
  std::int64_t contentLength_ = -1;
  bool contentLengthGiven_ = false;
  TIdHeaderList customHeaders_;
};

/// The request fields, and the Authorization line a client of the record builds.
class TIdRequestHeaderInfo : public TIdEntityHeaderInfo {
 public:
  static constexpr const char* kDefaultAccept = "text/html, */*";
  static constexpr const char* kDefaultUserAgent = "Mozilla/3.0 (compatible; HTTPServer Library)";

  TIdRequestHeaderInfo() = default;
  const char* ClassName() const override { return "TIdRequestHeaderInfo"; }

  std::string Accept = kDefaultAccept;
  std::string AcceptCharSet;
  std::string AcceptEncoding;
  std::string AcceptLanguage;
  std::string From;
  /// Password for a Basic Authorization line that this record builds.
  std::string Password;
  std::string Referer;
  std::string UserAgent = kDefaultUserAgent;
  /// User name for a Basic Authorization line that this record builds.
  std::string Username;
  std::string Host;
  /// Built, never parsed.
  std::string ProxyConnection;
  /// The byte ranges of the Range header, without the unit and the equals sign.
  std::string Range;
  /// Build a Basic Authorization line from Username and Password.
  bool BasicAuthentication = false;
  /// Supplies the Authorization value; made on the first Basic build when absent. Owned.
  std::unique_ptr<TIdAuthentication> AuthHandler;

  void ParseHeaderLines() override;
  void BuildHeaderLines() override;
  void ResetFields() override;
  void AssignFields(const TIdEntityHeaderInfo& source) override;
};

/// The response fields.
class TIdResponseHeaderInfo : public TIdEntityHeaderInfo {
 public:
  TIdResponseHeaderInfo();
  const char* ClassName() const override { return "TIdResponseHeaderInfo"; }

  std::string AcceptRanges;
  /// Parsed only; the server's response record writes it.
  std::string Location;
  /// Parsed only; the server's response record writes it.
  std::string Server;
  /// Parsed only.
  std::string ProxyConnection;

  /// Every Proxy-Authenticate value, one per entry.
  TIdHeaderList& ProxyAuthenticate() { return proxyAuthenticate_; }
  const TIdHeaderList& ProxyAuthenticate() const { return proxyAuthenticate_; }
  void SetProxyAuthenticate(const TIdHeaderList& value) { proxyAuthenticate_.Assign(value); }
  /// Every WWW-Authenticate value, one per entry.
  TIdHeaderList& WWWAuthenticate() { return wwwAuthenticate_; }
  const TIdHeaderList& WWWAuthenticate() const { return wwwAuthenticate_; }
  void SetWWWAuthenticate(const TIdHeaderList& value) { wwwAuthenticate_.Assign(value); }

  void ParseHeaderLines() override;
  void BuildHeaderLines() override;
  void ResetFields() override;

 private:
  TIdHeaderList proxyAuthenticate_;
  TIdHeaderList wwwAuthenticate_;
};

}  // namespace httpserver
