// Exception root, printf-style formatting and ASCII-only text helpers shared by every layer.
#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <string_view>

namespace httpserver {

/// Root of every error the system raises: a message and the class name that log lines print.
class Exception : public std::exception {
 public:
  explicit Exception(std::string message) : message_(std::move(message)) {}
  ~Exception() override = default;

  const std::string& Message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }
  /// The class's own name, as log lines print it.
  virtual const char* ClassName() const noexcept { return "Exception"; }

 private:
  std::string message_;
};

}  // namespace httpserver

/// Declares an exception class with its base, inherited constructors and its class name.
#define HTTPSERVER_DECLARE_EXCEPTION(Name, Base)                                  \
  class Name : public Base {                                                      \
   public:                                                                        \
    using Base::Base;                                                             \
    const char* ClassName() const noexcept override { return #Name; }             \
  }

namespace httpserver {

// Platform errors.
HTTPSERVER_DECLARE_EXCEPTION(EConvertError, Exception);  // "'%s' is not a valid integer value"
HTTPSERVER_DECLARE_EXCEPTION(EFOpenError, Exception);    // "Cannot open file \"%s\". %s"
HTTPSERVER_DECLARE_EXCEPTION(ERangeError, Exception);    // "Range check error"
HTTPSERVER_DECLARE_EXCEPTION(EInvalidCast, Exception);   // "Invalid class typecast"
HTTPSERVER_DECLARE_EXCEPTION(EOSError, Exception);       // operating-system failure with its own text
HTTPSERVER_DECLARE_EXCEPTION(EListError, Exception);     // "List index out of bounds (%d)"
HTTPSERVER_DECLARE_EXCEPTION(EStreamError, Exception);   // "Stream read error", "Stream write error"

/// printf-style formatting into a std::string.
std::string Format(const char* format, ...) __attribute__((format(printf, 1, 2)));

/// Raises EFOpenError for `fileName` with the text of `errorNumber` (errno).
[[noreturn]] void RaiseFileOpenError(const std::string& fileName, int errorNumber);

/// The operating system's text for an errno value.
std::string SysErrorMessage(int errorNumber);

// ASCII-only case handling: only A-Z and a-z are folded, every other byte is left alone.
inline char UpCaseChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
inline char LowCaseChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
std::string UpperCase(std::string_view text);
std::string LowerCase(std::string_view text);
/// Equal without regard to letter case (ASCII letters only).
bool SameText(std::string_view a, std::string_view b);
/// Three-way comparison without regard to letter case (ASCII letters only).
int CompareText(std::string_view a, std::string_view b);
/// As std::string_view::find_first_of for a set of a few bytes, without the library's search of the
/// set for every byte of the text.
inline std::size_t FindFirstOf(std::string_view text, std::string_view set) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    for (const char c : set) {
      if (text[i] == c) return i;
    }
  }
  return std::string_view::npos;
}
/// Position of `part` in `text` from `start`, without regard to letter case; npos when absent.
std::size_t PosText(std::string_view part, std::string_view text, std::size_t start = 0);

// Trimming: a blank is any byte with a code of 32 or below.
inline bool IsBlank(char c) { return static_cast<unsigned char>(c) <= 32; }
std::string Trim(std::string_view text);
std::string TrimLeft(std::string_view text);
std::string TrimRight(std::string_view text);

std::string IntToStr(std::int64_t value);
/// Decimal integer (optional sign, digits; blanks around are not allowed); raises EConvertError.
int StrToInt(std::string_view text);
/// Decimal integer or `fallback` when `text` is not one.
int StrToIntDef(std::string_view text, int fallback);
std::int64_t StrToInt64Def(std::string_view text, std::int64_t fallback);
bool TryStrToInt64(std::string_view text, std::int64_t& value);

}  // namespace httpserver
