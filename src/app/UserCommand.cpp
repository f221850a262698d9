/*
 * Turns the add and remove commands into calls on the secrets file, and their outcome into one
 * message and an exit status. Adding checks the name, reads the password from a terminal or a
 * pipe, and passes it to SetUserPassword, which hashes and stores it; removing goes straight to
 * RemoveUser. The clear password lives in TWipedText objects and in the line buffer, which are
 * overwritten on success and on failure alike.
 */
#include "app/UserCommand.h"

#include <string.h>
#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "app/Secrets.h"
#include "app/UserAccounts.h"

namespace httpserver {
namespace {

/// Reads one line of standard input into a buffer that is wiped when the line has been taken.
bool ReadSecretLine(std::string& line) {
  char* buffer = nullptr;
  std::size_t capacity = 0;
  const ssize_t length = ::getline(&buffer, &capacity, stdin);
  if (length >= 0) {
    line.reserve(static_cast<std::size_t>(length));
    line.assign(buffer, static_cast<std::size_t>(length));
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  }
  // getline can leave a buffer allocated even when it reports end of input, so wiping and freeing
  // happen on both outcomes, over the whole capacity and not just the line.
  if (buffer != nullptr) ::explicit_bzero(buffer, capacity);
  std::free(buffer);
  return length >= 0;
}

/// Turns the terminal's echo off for its lifetime.
class TEchoOff {
 public:
  // saved_ must be declared before active_, because the initializer of active_ fills it. active_
  // ends up true only when the echo was really switched off, so the destructor never applies
  // settings that were not read.
  TEchoOff() : saved_(), active_(::tcgetattr(STDIN_FILENO, &saved_) == 0) {
    if (!active_) return;
    termios quiet = saved_;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // ECHONL still shows the Enter key's newline, so the second prompt starts on its own line.
    quiet.c_lflag |= ECHONL;
    active_ = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  }
  ~TEchoOff() {
    if (active_) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved_);
  }
  TEchoOff(const TEchoOff&) = delete;
  TEchoOff& operator=(const TEchoOff&) = delete;

 private:
  termios saved_;
  bool active_;
};

/// Wipes the password however the command ends.
struct TWipedText {
  std::string text;
  ~TWipedText() { WipeText(text); }
};

int Fail(const std::string& why) {
  std::fprintf(stderr, "httpserver: %s\n", why.c_str());
  return 1;
}

std::string SecretsFile(const std::string& home) {
  const bool separated = !home.empty() && home.back() == '/';
  return home + (separated ? "" : "/") + std::string(TSecrets::kFileName);
}

}  // namespace

int RunAddUser(const std::string& home, const std::string& userName) {
  if (const std::string fault = UserNameFault(userName); !fault.empty()) return Fail(fault);
  TWipedText password;
  if (::isatty(STDIN_FILENO)) {
    TWipedText again;
    {
      // The inner block ends the echo-off state before the passwords are compared, so later
      // messages appear on a restored terminal.
      TEchoOff quiet;
      std::fprintf(stderr, "Password for %s: ", userName.c_str());
      std::fflush(stderr);
      if (!ReadSecretLine(password.text)) return Fail("no password given");
      std::fputs("Password again: ", stderr);
      std::fflush(stderr);
      if (!ReadSecretLine(again.text)) return Fail("no password given");
    }
    if (password.text != again.text) return Fail("the two passwords differ; nothing changed");
  } else if (!ReadSecretLine(password.text)) {
    return Fail("no password on standard input");
  }
  // A bare Enter, or an empty piped line, counts as a successful read and is turned down here,
  // before the secrets file is touched.
  if (password.text.empty()) return Fail("the password is empty; nothing changed");
  try {
    SetUserPassword(SecretsFile(home), userName, password.text);
  } catch (const Exception& error) {
    return Fail(error.Message());
  }
  std::printf("User %s written to %s.\n", userName.c_str(), SecretsFile(home).c_str());
  return 0;
}

int RunRemoveUser(const std::string& home, const std::string& userName) {
  try {
    if (!RemoveUser(SecretsFile(home), userName)) {
      return Fail("no user " + userName + " in " + SecretsFile(home) + "; nothing changed");
    }
  } catch (const Exception& error) {
    return Fail(error.Message());
  }
  std::printf("User %s removed from %s.\n", userName.c_str(), SecretsFile(home).c_str());
  return 0;
}

}  // namespace httpserver
