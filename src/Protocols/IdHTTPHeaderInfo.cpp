/*
 * Converts HTTP header data between the raw lines and typed fields. Parsing fills the fields from
 * RawLines; building clears RawLines and writes it anew, so received lines must be parsed before a
 * build. The request and response records extend the entity versions of both steps, calling them
 * first. The two directions are not mirror images: some fields are only read and others only
 * written, and resetting or assigning covers a chosen set of fields.
 */
#include "Protocols/IdHTTPHeaderInfo.h"

#include "Protocols/IdGlobalProtocols.h"
#include "platform/SysUtils.h"

namespace httpserver {

namespace {

// Writes a header line only when its value is not empty.
void PutValue(TIdHeaderList& lines, std::string_view name, std::string_view value) {
  if (!value.empty()) lines.SetValueByName(name, value);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TIdEntityHeaderInfo

TIdEntityHeaderInfo::TIdEntityHeaderInfo() {
  RawLines.FoldWidth = 1024;
}

void TIdEntityHeaderInfo::ParseHeaderLines() {
  const TIdHeaderList& lines = RawLines;
  Connection = lines.ValueByName("Connection");
  ContentVersion = lines.ValueByName("Content-Version");
  ContentEncoding = lines.ValueByName("Content-Encoding");
  ContentLanguage = lines.ValueByName("Content-Language");
  ContentType = lines.ValueByName("Content-Type");
  // Read as a 32-bit value: a length above 2147483647 is not recognised.
  SetContentLength(TextToInt(lines.ValueByName("Content-Length"), -1));

  // Zeroed first because the block below is skipped without a Content-Range, and an earlier
  // message's range would otherwise remain.
  ContentRangeStart = 0;
  ContentRangeEnd = 0;
  ContentRangeInstanceLength = 0;
  std::string range = lines.ValueByName("Content-Range");
  if (!range.empty()) {
    // unit first-last/length, e.g. "bytes 100-199/500"; "*" reads as 0.
    CutToken(range, " ");
    // Each cut takes the text before the separator and leaves the rest: "100-199/500" gives bytes
    // "100-199" and length "500", then first "100", with "199" left in `bytes`.
    std::string bytes = CutToken(range, "/");
    const std::string length = CutToken(range, " ");
    const std::string first = CutToken(bytes, "-");
    ContentRangeStart = TextToInt64(first, 0);
    ContentRangeEnd = TextToInt64(bytes, 0);
    ContentRangeInstanceLength = TextToInt64(length, 0);
  }

  Date = GmtTextToLocal(lines.ValueByName("Date"));
  LastModified = GmtTextToLocal(lines.ValueByName("Last-Modified"));
  // Expires may be given as seconds from now instead of a date.
  const std::string expires = lines.ValueByName("Expires");
  const int seconds = TextToInt(expires, -1);
  // Date-times count in days, so 43200 seconds add half a day. "0" means now; "-1" equals the
  // fallback and is therefore read as a date.
  Expires = seconds != -1 ? Now() + seconds / kSecsPerDay : GmtTextToLocal(expires);
  Pragma = lines.ValueByName("Pragma");
}

// Content-Range and LastModified are not written here: the response record adds the first, and the
// request record sends the second as If-Modified-Since.
void TIdEntityHeaderInfo::BuildHeaderLines() {
  RawLines.Clear();
  RawLines.Reserve(8);
  PutValue(RawLines, "Connection", Connection);
  PutValue(RawLines, "Content-Version", ContentVersion);
  PutValue(RawLines, "Content-Encoding", ContentEncoding);
  PutValue(RawLines, "Content-Language", ContentLanguage);
  PutValue(RawLines, "Content-Type", ContentType);
  // Zero is written too, so an empty body is announced; only a negative length leaves the line
  // out.
  if (ContentLength() >= 0) RawLines.SetValueByName("Content-Length", IntToStr(ContentLength()));
  PutValue(RawLines, "Cache-control", CacheControl);
  // The fields hold local time; the header carries the same instant in GMT.
  if (Date > 0) RawLines.SetValueByName("Date", HttpDateText(LocalToUtc(Date)));
  if (Expires > 0) RawLines.SetValueByName("Expires", HttpDateText(LocalToUtc(Expires)));
  PutValue(RawLines, "Pragma", Pragma);

  // The custom lines follow as whole text, so a line holding line breaks becomes several lines.
  for (const std::string& line : customHeaders_) {
    if (FindFirstOf(line, "\r\n") == std::string::npos) {
      RawLines.Add(line);
    } else {
      TStringList pieces;
      pieces.SetText(line + "\r\n");
      RawLines.AddStrings(pieces);
    }
  }
}

void TIdEntityHeaderInfo::ResetFields() {
  Connection.clear();
  ContentVersion.clear();
  ContentEncoding.clear();
  ContentLanguage.clear();
  ContentType.clear();
  // Set directly, because SetContentLength(-1) would also turn the flag off. After a reset,
  // ContentLength tells whether there is a length; the flag may still be on.
  contentLength_ = -1;  // ContentLengthGiven keeps its value
  ContentRangeStart = 0;
  ContentRangeEnd = 0;
  ContentRangeInstanceLength = 0;
  Date = 0;
  LastModified = 0;
  Expires = 0;
  RawLines.Clear();
}

void TIdEntityHeaderInfo::AssignFields(const TIdEntityHeaderInfo& source) {
  if (&source == this) return;
  RawLines.Assign(source.RawLines);
  ContentEncoding = source.ContentEncoding;
  ContentLanguage = source.ContentLanguage;
  ContentType = source.ContentType;
  ContentVersion = source.ContentVersion;
  contentLength_ = source.contentLength_;  // ContentLengthGiven is not copied
  ContentRangeEnd = source.ContentRangeEnd;
  ContentRangeStart = source.ContentRangeStart;
  ContentRangeInstanceLength = source.ContentRangeInstanceLength;
  Date = source.Date;
  Expires = source.Expires;
  LastModified = source.LastModified;
}

void TIdEntityHeaderInfo::Assign(const TPersistent& source) {
  if (const auto* header = dynamic_cast<const TIdEntityHeaderInfo*>(&source)) {
    // A virtual call, so a request record applies its own choice of fields.
    AssignFields(*header);
    return;
  }
  TPersistent::Assign(source);
}

// ---------------------------------------------------------------------------------------------
// TIdRequestHeaderInfo

void TIdRequestHeaderInfo::ParseHeaderLines() {
  TIdEntityHeaderInfo::ParseHeaderLines();
  const TIdHeaderList& lines = RawLines;
  Accept = lines.ValueByName("Accept");
  AcceptCharSet = lines.ValueByName("Accept-Charset");
  AcceptEncoding = lines.ValueByName("Accept-Encoding");
  AcceptLanguage = lines.ValueByName("Accept-Language");
  Host = lines.ValueByName("Host");
  From = lines.ValueByName("From");
  Referer = lines.ValueByName("Referer");
  UserAgent = lines.ValueByName("User-Agent");
  const std::string range = lines.ValueByName("Range");
  const auto eq = range.find('=');
  // "bytes=0-99" is kept as "0-99", and a value without "=" as empty. SelectByteRanges needs the
  // unit, so it must be given the whole header value, not this field.
  Range = eq == std::string::npos ? std::string() : range.substr(eq + 1);
}

void TIdRequestHeaderInfo::BuildHeaderLines() {
  // Must come first, since it clears RawLines and would wipe any line set before it.
  TIdEntityHeaderInfo::BuildHeaderLines();
  PutValue(RawLines, "Proxy-Connection", ProxyConnection);
  PutValue(RawLines, "Host", Host);
  PutValue(RawLines, "Accept", Accept);
  PutValue(RawLines, "Accept-Charset", AcceptCharSet);
  PutValue(RawLines, "Accept-Encoding", AcceptEncoding);
  PutValue(RawLines, "Accept-Language", AcceptLanguage);
  PutValue(RawLines, "From", From);
  PutValue(RawLines, "Referer", Referer);
  PutValue(RawLines, "User-Agent", UserAgent);
  if (!Range.empty()) RawLines.SetValueByName("Range", "bytes=" + Range);
  if (LastModified > 0) RawLines.SetValueByName("If-Modified-Since", HttpDateText(LocalToUtc(LastModified)));

  // A handler already present wins over Username and Password. The one made here is kept, so names
  // or passwords changed after the first build do not reach it.
  if (!AuthHandler && BasicAuthentication) {
    auto basic = std::make_unique<TIdBasicAuthentication>();
    basic->SetAuthUserName(Username);
    basic->SetAuthPassword(Password);
    AuthHandler = std::move(basic);
  }
  // Outside the block above, so a handler supplied by the caller is used even with
  // BasicAuthentication off.
  if (AuthHandler) PutValue(RawLines, "Authorization", AuthHandler->CredentialsText());
}

// Host, From, Referer, AcceptEncoding, AcceptLanguage, ProxyConnection, the credentials and
// AuthHandler keep their values; a caller reusing the record must clear them itself.
void TIdRequestHeaderInfo::ResetFields() {
  Accept = kDefaultAccept;
  AcceptCharSet.clear();
  UserAgent = kDefaultUserAgent;
  BasicAuthentication = false;
  Range.clear();
  TIdEntityHeaderInfo::ResetFields();
}

void TIdRequestHeaderInfo::AssignFields(const TIdEntityHeaderInfo& source) {
  const auto* request = dynamic_cast<const TIdRequestHeaderInfo*>(&source);
  // A source that is not a request, such as a response record, gives its entity fields. From
  // another request only the fields below are taken: its entity fields, raw lines, Host,
  // ProxyConnection and AuthHandler are not.
  if (!request) {
    TIdEntityHeaderInfo::AssignFields(source);
    return;
  }
  if (request == this) return;
  Accept = request->Accept;
  AcceptCharSet = request->AcceptCharSet;
  AcceptEncoding = request->AcceptEncoding;
  AcceptLanguage = request->AcceptLanguage;
  From = request->From;
  Username = request->Username;
  Password = request->Password;
  Referer = request->Referer;
  UserAgent = request->UserAgent;
  BasicAuthentication = request->BasicAuthentication;
  Range = request->Range;
}

// ---------------------------------------------------------------------------------------------
// TIdResponseHeaderInfo

TIdResponseHeaderInfo::TIdResponseHeaderInfo() {
  ContentType = "text/html";
}

void TIdResponseHeaderInfo::ParseHeaderLines() {
  TIdEntityHeaderInfo::ParseHeaderLines();
  const TIdHeaderList& lines = RawLines;
  Location = lines.ValueByName("Location");
  Server = lines.ValueByName("Server");
  ProxyConnection = lines.ValueByName("Proxy-Connection");
  // A response may carry several challenges, so they are collected as lists, emptied first so that
  // none remains from an earlier parse.
  wwwAuthenticate_.Clear();
  lines.CollectValues("WWW-Authenticate", &wwwAuthenticate_);
  proxyAuthenticate_.Clear();
  lines.CollectValues("Proxy-Authenticate", &proxyAuthenticate_);
  AcceptRanges = lines.ValueByName("Accept-Ranges");
}

// The two challenge lists are not written here, nor are Location, Server and ProxyConnection.
void TIdResponseHeaderInfo::BuildHeaderLines() {
  TIdEntityHeaderInfo::BuildHeaderLines();
  if (ContentRangeGiven() || InstanceLengthGiven()) {
    std::string range = "bytes ";
    range += ContentRangeGiven() ? IntToStr(ContentRangeStart) + "-" + IntToStr(ContentRangeEnd) : "*";
    range += "/";
    range += InstanceLengthGiven() ? IntToStr(ContentRangeInstanceLength) : "*";
    RawLines.SetValueByName("Content-Range", range);
  }
  PutValue(RawLines, "Accept-Ranges", AcceptRanges);
}

void TIdResponseHeaderInfo::ResetFields() {
  TIdEntityHeaderInfo::ResetFields();
  // Has to follow the entity reset, which has just emptied it, to restore the constructor's
  // default.
  ContentType = "text/html";
  Location.clear();
  Server.clear();
  AcceptRanges.clear();
  proxyAuthenticate_.Clear();
  wwwAuthenticate_.Clear();
}

}  // namespace httpserver
