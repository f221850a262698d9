#include "app/UserAccounts.h"

#include <crypt.h>
#include <string.h>

#include <memory>

#include "app/Secrets.h"
#include "platform/IniEditor.h"
#include "platform/IniFile.h"

namespace httpserver {
namespace {

/// Wipes the hashing state, which holds the password's bytes, however the hash ends.
struct TCryptData {
  TCryptData() : data(std::make_unique<crypt_data>()) { ::explicit_bzero(data.get(), sizeof(crypt_data)); }
  ~TCryptData() { ::explicit_bzero(data.get(), sizeof(crypt_data)); }
  TCryptData(const TCryptData&) = delete;
  TCryptData& operator=(const TCryptData&) = delete;
  std::unique_ptr<crypt_data> data;  // tens of KiB: off the stack
};

void Replace(const std::string& secretsFile, const TIniEditor& editor) {
  try {
    ReplaceFileAtomically(secretsFile, editor.Text(), 0600);
  } catch (const EIniWriteError& error) {
    throw EUserAccountError(error.Message());
  }
}

TIniEditor LoadSecretsText(const std::string& secretsFile) {
  try {
    return TIniEditor::Load(secretsFile);
  } catch (const EIniWriteError& error) {
    throw EUserAccountError(error.Message());
  }
}

/// The name of [USERS] that equals `userName` ignoring case (the file's keys compare so), or empty.
std::string ListedName(const TIniEditor& editor, std::string_view userName) {
  for (const auto& [name, hash] : TIniFile::FromText(editor.Text()).ReadSection("USERS")) {
    if (SameText(name, userName)) return name;
  }
  return {};
}

}  // namespace

std::string UserNameFault(std::string_view userName) {
  if (userName.empty()) return "A user name cannot be empty.";
  for (const char c : userName) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 32 || byte == 127) return "A user name cannot hold blanks or control characters.";
    if (c == '=' || c == ':' || c == ',') return "A user name cannot hold '=', ':' or ','.";
  }
  // The readers of the file see a line starting like this as a section or a comment.
  if (userName[0] == '[' || userName[0] == ';' || userName[0] == '#') {
    return "A user name cannot start with '[', ';' or '#'.";
  }
  return {};
}

std::string HashPassword(std::string_view password) {
  if (password.empty()) throw EUserAccountError("The password is empty.");
  if (password.find('\0') != std::string_view::npos)
    throw EUserAccountError("The password holds a NUL byte.");
  char salt[CRYPT_GENSALT_OUTPUT_SIZE];
  // Count 0 takes the library's default cost; no random bytes given means it draws its own.
  if (::crypt_gensalt_rn("$y$", 0, nullptr, 0, salt, sizeof salt) == nullptr || salt[0] == '*') {
    throw EUserAccountError("This system's libcrypt makes no yescrypt salt.");
  }
  std::string clear(password);
  TCryptData state;
  const char* hash = ::crypt_r(clear.c_str(), salt, state.data.get());
  WipeText(clear);
  if (hash == nullptr || hash[0] == '*') throw EUserAccountError("Hashing the password failed.");
  return hash;
}

void SetUserPassword(const std::string& secretsFile, std::string_view userName, std::string_view password) {
  if (const std::string fault = UserNameFault(userName); !fault.empty()) throw EUserAccountError(fault);
  TIniEditor editor = LoadSecretsText(secretsFile);
  if (const std::string listed = ListedName(editor, userName); !listed.empty() && listed != userName) {
    throw EUserAccountError("A user named \"" + listed + "\" exists already.");
  }
  const std::string hash = HashPassword(password);
  editor.SetValue("USERS", userName, hash);
  Replace(secretsFile, editor);
}

bool RemoveUser(const std::string& secretsFile, std::string_view userName) {
  if (userName.empty()) return false;
  TIniEditor editor = LoadSecretsText(secretsFile);
  bool removed = ListedName(editor, userName) == userName && editor.RemoveKey("USERS", userName);
  // The [AUTH] user is one more user; its name compares exactly, as a login does.
  if (TIniFile::FromText(editor.Text()).ReadString("AUTH", "USERNAME") == userName) {
    editor.RemoveKey("AUTH", "USERNAME");
    editor.RemoveKey("AUTH", "PASSWORDHASH");
    removed = true;
  }
  if (removed) Replace(secretsFile, editor);
  return removed;
}

void WipeText(std::string& text) {
  ::explicit_bzero(text.data(), text.capacity());
  text.clear();
}

}  // namespace httpserver
