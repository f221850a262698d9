// Headless Chromium driven over the DevTools protocol on a socket pair (`--remote-debugging-pipe`):
// the browser reads commands from its descriptor 3 and writes answers and events to its descriptor 4,
// each message a JSON text ended by a NUL byte. No WebSocket, port or helper program is involved.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace httpserver::testing {

using namespace std::chrono_literals;

/// The system's Chromium, or empty when there is none.
inline std::string FindChromiumBinary() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

/// `text` as a JSON string literal, quotes included.
inline std::string JsonQuote(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20) {
      static constexpr char kHex[] = "0123456789abcdef";
      out += "\\u00";
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    } else {
      out += c;
    }
  }
  return out + "\"";
}

/// The first string value of `key` in a JSON text, unescaped to UTF-8; empty when there is none.
inline std::optional<std::string> JsonStringField(const std::string& json, const std::string& key) {
  const std::string opening = "\"" + key + "\":\"";
  std::size_t at = json.find(opening);
  if (at == std::string::npos) return std::nullopt;
  at += opening.size();
  std::string out;
  const auto appendUtf8 = [&out](unsigned code) {
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code >> 18));
      out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
  };
  const auto hex4 = [&json](std::size_t from) { return std::stoul(json.substr(from, 4), nullptr, 16); };
  while (at < json.size() && json[at] != '"') {
    if (json[at] != '\\') {
      out += json[at++];
      continue;
    }
    const char escaped = json[at + 1];
    at += 2;
    switch (escaped) {
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'u': {
        unsigned code = static_cast<unsigned>(hex4(at));
        at += 4;
        // A character beyond the basic plane comes as a pair of surrogates.
        if (code >= 0xD800 && code < 0xDC00 && json.compare(at, 2, "\\u") == 0) {
          code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<unsigned>(hex4(at + 2)) - 0xDC00);
          at += 6;
        }
        appendUtf8(code);
        break;
      }
      default:
        out += escaped;
    }
  }
  return out;
}

/// A headless Chromium in a process group of its own (killed with its helpers at the end), with one
/// page attached in flat mode: commands without a session go to the browser, the others to the page.
class DevToolsBrowser {
 public:
  DevToolsBrowser(const std::string& chromium, const std::filesystem::path& profile) {
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    const std::vector<std::string> argv = {chromium,
                                           "--headless",
                                           "--no-sandbox",
                                           "--disable-gpu",
                                           "--disable-quic",
                                           "--no-first-run",
                                           "--no-default-browser-check",
                                           "--disable-background-networking",
                                           "--disable-component-update",
                                           "--disable-sync",
                                           "--remote-debugging-pipe",
                                           "--user-data-dir=" + profile.string(),
                                           "about:blank"};
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // Moved above the target numbers first, so that dup2 always makes fresh, inherited copies.
      const int mine = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
      ::dup2(mine, 3);
      ::dup2(mine, 4);
      const int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(ends[1]);
    fd_ = ends[0];
    if (pid_ < 0) return;
    ::setpgid(pid_, pid_);
    const auto target = Call("Target.createTarget", R"({"url":"about:blank"})", false);
    const auto targetId = target ? JsonStringField(*target, "targetId") : std::nullopt;
    if (!targetId) return;
    const auto attached = Call("Target.attachToTarget",
                               R"({"targetId":)" + JsonQuote(*targetId) + R"(,"flatten":true})", false);
    if (const auto session = attached ? JsonStringField(*attached, "sessionId") : std::nullopt) {
      session_ = *session;
    }
  }
  ~DevToolsBrowser() {
    if (fd_ >= 0) ::close(fd_);
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  DevToolsBrowser(const DevToolsBrowser&) = delete;
  DevToolsBrowser& operator=(const DevToolsBrowser&) = delete;

  /// Whether the browser runs with a page attached.
  bool Ready() const { return !session_.empty(); }
  /// The messages received so far; an event search can start from here.
  std::size_t Mark() const { return messages_.size(); }
  /// Everything received, for failure messages.
  std::string Transcript() const {
    std::string all;
    for (const auto& message : messages_) all += message.substr(0, 400) + "\n";
    return all;
  }

  /// Sends a command (`params` a JSON object) to the page, or to the browser; answers its id.
  int Send(const std::string& method, const std::string& params = "{}", bool toPage = true) {
    const int id = ++lastId_;
    std::string message =
        R"({"id":)" + std::to_string(id) + R"(,"method":)" + JsonQuote(method) + R"(,"params":)" + params;
    if (toPage) message += R"(,"sessionId":)" + JsonQuote(session_);
    message += "}";
    message.push_back('\0');
    for (std::size_t sent = 0; sent < message.size();) {
      const ssize_t n = ::send(fd_, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<std::size_t>(n);
    }
    return id;
  }
  /// The answer to command `id`, or nothing at the deadline. An error answer is returned as it is.
  std::optional<std::string> Answer(int id, std::chrono::milliseconds timeout = 20s) {
    const std::string prefix = R"({"id":)" + std::to_string(id) + ",";
    return Await([&](const std::string& m) { return m.starts_with(prefix); }, 0, timeout);
  }
  std::optional<std::string> Call(const std::string& method, const std::string& params = "{}",
                                  bool toPage = true, std::chrono::milliseconds timeout = 20s) {
    return Answer(Send(method, params, toPage), timeout);
  }
  /// The first event `method` received at or after message `from`, or nothing at the deadline.
  std::optional<std::string> Event(const std::string& method, std::size_t from,
                                   std::chrono::milliseconds timeout = 20s) {
    const std::string prefix = R"({"method":)" + JsonQuote(method) + ",";
    return Await([&](const std::string& m) { return m.starts_with(prefix); }, from, timeout);
  }

  /// Loads `url` in the page and waits for its load event.
  bool Navigate(const std::string& url) {
    const std::size_t from = Mark();
    const auto answer = Call("Page.navigate", R"({"url":)" + JsonQuote(url) + "}");
    return answer && answer->find(R"("errorText")") == std::string::npos &&
           Event("Page.loadEventFired", from).has_value();
  }
  /// Runs `expression` in the page (a promise is awaited) and answers its value as text; an
  /// exception's description or a protocol error comes back prefixed with "error: ".
  std::string Evaluate(const std::string& expression, std::chrono::milliseconds timeout = 20s) {
    return EvaluationText(Answer(SendEvaluate(expression), timeout));
  }
  int SendEvaluate(const std::string& expression) {
    return Send("Runtime.evaluate", R"({"expression":)" +
                                        JsonQuote("(async () => String(await (" + expression + ")))()") +
                                        R"(,"awaitPromise":true,"returnByValue":true})");
  }
  static std::string EvaluationText(const std::optional<std::string>& answer) {
    if (!answer) return "error: no answer";
    if (answer->find(R"("exceptionDetails")") != std::string::npos ||
        answer->find(R"("error")") != std::string::npos) {
      return "error: " + answer->substr(0, 600);
    }
    return JsonStringField(*answer, "value").value_or("error: " + answer->substr(0, 600));
  }
  /// Sets the files of the file input that `selector` finds, as a person picking them would: one
  /// folder for an input with `webkitdirectory`, which then lists every file below it.
  std::string SetInputFiles(const std::string& selector, const std::vector<std::filesystem::path>& paths) {
    const auto element =
        Call("Runtime.evaluate",
             R"({"expression":)" + JsonQuote("document.querySelector('" + selector + "')") + "}");
    const auto object = element ? JsonStringField(*element, "objectId") : std::nullopt;
    if (!object) return "error: no element " + selector;
    std::string files;
    for (const auto& path : paths) files += (files.empty() ? "" : ",") + JsonQuote(path.string());
    const auto answer = Call("DOM.setFileInputFiles",
                             R"({"files":[)" + files + R"(],"objectId":)" + JsonQuote(*object) + "}");
    if (!answer || answer->find(R"("error")") != std::string::npos) {
      return "error: " + answer.value_or("no answer");
    }
    return "ok";
  }

 private:
  template <typename Matches>
  std::optional<std::string> Await(Matches matches, std::size_t from, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (std::size_t next = from;;) {
      for (; next < messages_.size(); ++next) {
        if (matches(messages_[next])) return messages_[next];
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || fd_ < 0 || !Receive(left)) return std::nullopt;
    }
  }
  /// Reads what has come within `timeout`; false when the browser has gone.
  bool Receive(std::chrono::milliseconds timeout) {
    pollfd wait{fd_, POLLIN, 0};
    if (::poll(&wait, 1, static_cast<int>(timeout.count())) <= 0) return true;
    char buffer[65536];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    pending_.append(buffer, static_cast<std::size_t>(n));
    for (std::size_t end; (end = pending_.find('\0')) != std::string::npos;) {
      messages_.push_back(pending_.substr(0, end));
      pending_.erase(0, end + 1);
    }
    return true;
  }

  pid_t pid_ = -1;
  int fd_ = -1;
  int lastId_ = 0;
  std::string session_;
  std::string pending_;
  std::vector<std::string> messages_;
};

}  // namespace httpserver::testing
