/*
 * Parses cookie text into fields, writes the fields back as header text, and keeps cookies in
 * owning collections. ParseCookieText takes the name and value from the first part, then hands the
 * remaining attributes to the virtual LoadAttributes, where each class reads its own.
 * CookieHeaderText is layered the same way, each class extending its base. Expires and Max-Age
 * describe one lifetime, so the derived classes convert between them, and a negative MaxAgeSeconds
 * means that none is set.
 */
#include "Protocols/IdCookie.h"

#include <cmath>

#include "Protocols/IdGlobalProtocols.h"
#include "platform/DateTime.h"
#include "platform/SysUtils.h"

namespace httpserver {

namespace {

// Appends "; name=value" (no separator on an empty text); an empty value appends nothing.
void AppendAttribute(std::string_view name, std::string_view value, std::string& text) {
  if (value.empty()) return;
  if (!text.empty()) text += "; ";
  text.append(name).append("=").append(value);
}

void AppendFlag(std::string_view flag, std::string& text) {
  if (!text.empty()) text += "; ";
  text += flag;
}

// Four dot-separated integers from 0 to 255 at the start of the trimmed host.
bool IsDottedQuad(std::string_view host) {
  std::string rest = Trim(host);
  for (int part = 0; part < 4; ++part) {
    // A part that is not a number becomes -1 and fails the range test.
    const int value = StrToIntDef(CutToken(rest, "."), -1);
    if (value < 0 || value > 255) return false;
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// TIdNetscapeCookie

int TIdNetscapeCookie::Index() const {
  if (!collection_) return -1;
  for (int i = 0; i < collection_->Count(); ++i) {
    if (collection_->items_[static_cast<std::size_t>(i)].get() == this) return i;
  }
  return -1;
}

void TIdNetscapeCookie::ParseCookieText(std::string_view text) {
  // Parsing the same text again changes nothing, so fields set by hand since then are kept.
  if (text == LastParsedText) return;
  LastParsedText = text;

  TStringList attributes;
  if (text.find(';') != std::string_view::npos) {
    std::string rest(text);
    while (rest.find(';') != std::string::npos) {
      attributes.Add(Trim(CutToken(rest, ";")));
      // Adds the part after the last semicolon, which the loop condition would otherwise leave
      // out. From a=1; Path=/x; Secure the list gets three lines.
      if (rest.find(';') == std::string::npos && !rest.empty()) attributes.Add(Trim(rest));
    }
  } else {
    attributes.SetText(text);
  }

  if (attributes.Count() > 0) {
    const std::string& first = attributes[0];
    const auto eq = first.find('=');
    CookieName = eq == std::string::npos ? std::string() : first.substr(0, eq);
    CookieValue = attributes.Values(CookieName);
    // The cookie's own pair must go before the attributes are read, or a cookie named path would
    // be taken for its Path attribute.
    attributes.Delete(0);
  } else {
    CookieName.clear();
    CookieValue.clear();
  }

  // Attribute names in upper case, each with the value of the first line of its name.
  for (int i = 0; i < attributes.Count(); ++i) {
    const std::string& line = attributes[i];
    if (line.find('=') != std::string::npos) {
      const std::string name = attributes.Names(i);
      attributes.Put(i, UpperCase(name) + "=" + attributes.Values(name));
    } else {
      // A flag has no value, so the whole line is put in upper case for LoadAttributes to find
      // with IndexOf.
      attributes.Put(i, UpperCase(line));
    }
  }
  LoadAttributes(attributes);
}

std::string TIdNetscapeCookie::CookieHeaderText() {
  std::string text;
  AppendAttribute(CookieName, CookieValue, text);
  AppendAttribute("path", PathAttr, text);
  if (CookieStyle == TIdCookieStyle::csNetscape) AppendAttribute("expires", ExpiresAttr, text);
  AppendAttribute("domain", DomainAttr, text);
  if (SecureFlag) AppendFlag("secure", text);
  if (HttpOnlyFlag) AppendFlag("HttpOnly", text);
  AppendAttribute("SameSite", SameSiteAttr, text);
  return text;
}

void TIdNetscapeCookie::SetExpiresText(std::string_view text) {
  ExpiresAttr = text;
}

void TIdNetscapeCookie::LoadAttributes(const TStringList& attributes) {
  std::string path = attributes.Values("PATH");
  if (path.empty()) {
    PathAttr = "/";
  } else {
    if (path.front() == '"') path.erase(0, 1);
    // Tested for empty again because a path of one lone quote has just lost its only character.
    if (!path.empty() && path.back() == '"') path.pop_back();
    PathAttr = std::move(path);
  }
  SetExpiresText(attributes.Values("EXPIRES"));
  DomainAttr = attributes.Values("DOMAIN");
  SecureFlag = attributes.IndexOf("SECURE") >= 0;
  HttpOnlyFlag = attributes.IndexOf("HTTPONLY") >= 0;
  SameSiteAttr = attributes.Values("SAMESITE");
}

bool TIdNetscapeCookie::MatchesHost(std::string_view host) const {
  if (IsDottedQuad(host)) return DomainAttr == host;
  if (!host.starts_with('.')) {
    const std::size_t tail = std::min(DomainAttr.size(), host.size());
    return DomainAttr == host.substr(host.size() - tail);
  }
  const auto dot = host.find('.');
  return TextEquals(DomainAttr, dot == std::string_view::npos ? std::string_view() : host.substr(dot));
}

// Copies by writing the source as header text and parsing that. The source is not const because a
// server cookie updates ExpiresAttr while writing. A source that is not a TIdCookieRFC2109 is
// ignored.
void TIdNetscapeCookie::CopyCookie(TIdNetscapeCookie& source) {
  auto* cookie = dynamic_cast<TIdCookieRFC2109*>(&source);
  if (!cookie) return;
  ParseCookieText(cookie->CookieHeaderText());
  // Set after parsing, since LoadAttributes may change CookieStyle.
  CookieStyle = cookie->CookieStyle;
}

// ---------------------------------------------------------------------------------------------
// TIdCookieRFC2109

std::string TIdCookieRFC2109::CookieHeaderText() {
  std::string text = TIdNetscapeCookie::CookieHeaderText();
  // Written only when there is no expiry text. Zero is a real age and is written as 0.
  if (MaxAgeSeconds >= 0 && ExpiresAttr.empty()) AppendAttribute("max-age", IntToStr(MaxAgeSeconds), text);
  AppendAttribute("comment", CommentAttr, text);
  AppendAttribute("version", VersionAttr, text);
  return text;
}

// Keeps the text as given in every case; MaxAgeSeconds changes only when the date can be read.
void TIdCookieRFC2109::SetExpiresText(std::string_view text) {
  if (!text.empty()) {
    try {
      // An unreadable date reads as 0; it is a failure like a zone that cannot be read.
      const TDateTime expires = GmtTextToLocal(text);
      // Both times are local and counted in days, so half a day ahead gives 43200 seconds. A past
      // date gives a negative age, or zero if less than a second ago.
      if (expires != 0)
        MaxAgeSeconds = static_cast<std::int64_t>(std::trunc((expires - Now()) * kSecsPerDay));
    } catch (const Exception&) {
    }
  }
  TIdNetscapeCookie::SetExpiresText(text);
}

void TIdCookieRFC2109::LoadAttributes(const TStringList& attributes) {
  TIdNetscapeCookie::LoadAttributes(attributes);
  // Runs after the base call, so it replaces an age that SetExpiresText derived from Expires.
  MaxAgeSeconds = TextToInt(attributes.Values("MAX-AGE"), -1);
  VersionAttr = attributes.Values("VERSION");
  CommentAttr = attributes.Values("COMMENT");
  if (ExpiresAttr.empty()) {
    CookieStyle = TIdCookieStyle::csNetscape;
    if (MaxAgeSeconds >= 0) {
      // Subtracting the local offset turns Now() into UTC, and 3600 seconds add 1/24 of a day. The
      // virtual SetExpiresText then works MaxAgeSeconds out again from this text, so it may end
      // slightly lower.
      SetExpiresText(
          HttpDateText(Now() - LocalOffsetFromUtc() + static_cast<double>(MaxAgeSeconds) / kSecsPerDay));
    }
  }
}

// ---------------------------------------------------------------------------------------------
// TIdServerCookie

std::string TIdServerCookie::CookieHeaderText() {
  // The expiry text is made anew on each call. Assigning the field directly, not through
  // SetExpiresText, leaves MaxAgeSeconds as the program set it.
  if (MaxAgeSeconds >= 0) ExpiresAttr = CookieDateText(MaxAgeSeconds);
  return TIdCookieRFC2109::CookieHeaderText();
}

// ---------------------------------------------------------------------------------------------
// TIdCookies

TIdNetscapeCookie& TIdCookies::Items(int index) const {
  if (index < 0 || index >= Count()) throw EListError(Format("List index out of bounds (%d)", index));
  return *items_[static_cast<std::size_t>(index)];
}

TIdNetscapeCookie& TIdCookies::Add(std::unique_ptr<TIdNetscapeCookie> item) {
  // The back pointer lets the cookie find its own position in Index(). The item must not be null.
  item->collection_ = this;
  items_.push_back(std::move(item));
  // The collection owns the cookie through a pointer, so this reference survives later additions
  // and ends with Delete or Clear.
  return *items_.back();
}

TIdCookieRFC2109& TIdCookies::AddCookieItem() {
  auto item = std::make_unique<TIdCookieRFC2109>();
  // Taken before the move, which leaves item empty.
  TIdCookieRFC2109& result = *item;
  Add(std::move(item));
  return result;
}

void TIdCookies::AddFromText(std::string_view text) {
  AddCookieItem().ParseCookieText(text);
}

// Makes one cookie of each piece: a=1; b=2 gives cookies a and b.
void TIdCookies::AddCookieHeaderValue(std::string_view value) {
  std::string rest(value);
  while (!rest.empty()) {
    const std::string piece = CutToken(rest, ";");
    // Removes the space after the semicolon. A piece without semicolons is not trimmed by
    // ParseCookieText, so the space would become part of the next name.
    rest = Trim(rest);
    AddFromText(piece);
  }
}

TIdCookieRFC2109& TIdCookies::CookieAt(int index) const {
  auto* cookie = dynamic_cast<TIdCookieRFC2109*>(&Items(index));
  if (!cookie) throw EInvalidCast("Invalid class typecast");
  return *cookie;
}

int TIdCookies::FindCookieIndex(int firstIndex, std::string_view name) const {
  // A negative start counts as 0. To find further cookies of the same name, pass the last index
  // found plus one.
  for (int i = std::max(firstIndex, 0); i < Count(); ++i) {
    if (TextEquals(items_[static_cast<std::size_t>(i)]->CookieName, name)) return i;
  }
  return -1;
}

void TIdCookies::Delete(int index) {
  Items(index);  // range check
  // Destroys the cookie and moves later ones down by one index.
  items_.erase(items_.begin() + index);
}

void TIdCookies::Clear() {
  items_.clear();
}

// Hands back the derived type, so the caller can fill its fields without a cast.
TIdServerCookie& TIdServerCookies::AddServerCookie() {
  auto item = std::make_unique<TIdServerCookie>();
  TIdServerCookie& result = *item;
  Add(std::move(item));
  return result;
}

}  // namespace httpserver
