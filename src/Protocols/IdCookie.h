// HTTP cookies: the items that parse and compose cookie texts, and the collections that own them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Classes.h"

namespace httpserver {

class TIdCookies;

/// Whether a composed cookie text carries the expires attribute (Netscape) or not (RFC 2109).
enum class TIdCookieStyle { csNetscape, csRFC2109 };

/// A cookie in the original Netscape form: name, value, path, expires, domain and secure flag, with
/// the HttpOnly flag and the SameSite attribute of today's browsers.
/// Owned by a TIdCookies collection, which belongs to one request or response on one connection thread.
class TIdNetscapeCookie {
 public:
  TIdNetscapeCookie() = default;
  TIdNetscapeCookie(const TIdNetscapeCookie&) = delete;
  TIdNetscapeCookie& operator=(const TIdNetscapeCookie&) = delete;
  virtual ~TIdNetscapeCookie() = default;

  /// The text last given to ParseCookieText.
  std::string LastParsedText;
  std::string DomainAttr;
  /// The expires attribute as text.
  std::string ExpiresAttr;
  std::string CookieName;
  std::string PathAttr;
  bool SecureFlag = false;
  /// Scripts of the page may not read the cookie (HttpOnly).
  bool HttpOnlyFlag = false;
  /// The SameSite attribute ("Lax", "Strict", "None"); empty: none.
  std::string SameSiteAttr;
  std::string CookieValue;
  TIdCookieStyle CookieStyle = TIdCookieStyle::csNetscape;

  /// The collection that owns the item, or none.
  TIdCookies* Collection() const { return collection_; }
  /// Position in the owning collection, or -1.
  int Index() const;

  /// Fills the fields from a cookie text ("name=value; attr=value; flag"); the same text as last time
  /// changes nothing. Never fails on the text's contents.
  void ParseCookieText(std::string_view text);
  /// The composed Set-Cookie value. The older attribute names are written in lower case, HttpOnly
  /// and SameSite as they are usually written (browsers ignore the case); values unchanged.
  virtual std::string CookieHeaderText();
  /// The text a server sends: CookieHeaderText.
  std::string ServerCookieText() { return CookieHeaderText(); }
  /// The text a client sends: name, "=", value.
  std::string ClientCookieText() const { return CookieName + "=" + CookieValue; }
  /// Stores the expires attribute.
  virtual void SetExpiresText(std::string_view text);
  /// Takes the attributes of a parsed text: upper-case names, "NAME=value" lines or bare flags.
  virtual void LoadAttributes(const TStringList& attributes);
  /// Whether the domain attribute matches the server host (dotted quad exactly, host name by its end,
  /// otherwise the host's domain part without regard to case).
  bool MatchesHost(std::string_view host) const;
  /// Takes over an RFC 2109 (or derived) cookie by parsing its composed text; other sources are ignored.
  void CopyCookie(TIdNetscapeCookie& source);

 private:
  friend class TIdCookies;
  TIdCookies* collection_ = nullptr;
};

/// A cookie with the RFC 2109 attributes max-age, version and comment.
class TIdCookieRFC2109 : public TIdNetscapeCookie {
 public:
  TIdCookieRFC2109() { CookieStyle = TIdCookieStyle::csRFC2109; }

  /// Max-age in seconds; -1 means none.
  std::int64_t MaxAgeSeconds = -1;
  std::string VersionAttr;
  std::string CommentAttr;

  /// The parent's text, then max-age (when 0 or more and no expires text), comment and version.
  std::string CookieHeaderText() override;
  /// Also sets MaxAgeSeconds to the whole seconds from now to the date; an unreadable date leaves it.
  void SetExpiresText(std::string_view text) override;
  void LoadAttributes(const TStringList& attributes) override;
};

/// The cookie a server sends: Netscape style, its max-age sent as an expires date in GMT.
class TIdServerCookie : public TIdCookieRFC2109 {
 public:
  TIdServerCookie() { CookieStyle = TIdCookieStyle::csNetscape; }
  /// Sets ExpiresAttr from MaxAgeSeconds (when 0 or more), then composes as the parent.
  std::string CookieHeaderText() override;
};

/// Owned cookies in insertion order. Belongs to one request or response record and is used by its
/// connection thread only. (Cookies are not grouped by domain: nothing in the server needs that.)
class TIdCookies {
 public:
  TIdCookies() = default;
  TIdCookies(const TIdCookies&) = delete;
  TIdCookies& operator=(const TIdCookies&) = delete;
  virtual ~TIdCookies() = default;

  int Count() const { return static_cast<int>(items_.size()); }
  /// The item at `index`; raises EListError outside the collection.
  TIdNetscapeCookie& Items(int index) const;
  /// Appends an item of any cookie class and returns it.
  TIdNetscapeCookie& Add(std::unique_ptr<TIdNetscapeCookie> item);
  /// Appends a new TIdCookieRFC2109.
  TIdCookieRFC2109& AddCookieItem();
  /// Appends a new item filled from `text`.
  void AddFromText(std::string_view text);
  /// Adds the cookies of one Cookie header value: the value is cut at semicolons, what remains after
  /// each cut is trimmed, and every piece is added with AddFromText.
  void AddCookieHeaderValue(std::string_view value);
  /// The item at `index` as an RFC 2109 cookie; raises EInvalidCast for an item of another class.
  TIdCookieRFC2109& CookieAt(int index) const;
  /// The first index at or after `firstIndex` whose cookie name equals `name` without regard to case,
  /// or -1.
  int FindCookieIndex(int firstIndex, std::string_view name) const;
  /// Frees the item at `index`.
  void Delete(int index);
  /// Frees every item.
  void Clear();

 private:
  friend class TIdNetscapeCookie;
  std::vector<std::unique_ptr<TIdNetscapeCookie>> items_;
};

/// The cookie collection of the server's request and response records.
class TIdServerCookies : public TIdCookies {
 public:
  /// Appends a new TIdServerCookie.
  TIdServerCookie& AddServerCookie();
};

}  // namespace httpserver
