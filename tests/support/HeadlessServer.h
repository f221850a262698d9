// Runs the real httpserver executable headless on a temporary home folder, and talks to it over
// loopback with raw sockets and with external programs such as curl.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/TempHome.h"

namespace httpserver::testing {

using namespace std::chrono_literals;

/// Runs `argv` to its end and answers its exit status; its standard output goes to `output`.
inline int RunProgram(const std::vector<std::string>& argv, std::string& output,
                      const std::string& input = "") {
  int out[2];
  int in[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(in, O_CLOEXEC) != 0) return -1;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(in[0]);
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  output.clear();
  char buffer[4096];
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;)
    output.append(buffer, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/// A parsed HTTP response.
struct HttpResponse {
  std::string Raw;
  int Status = 0;
  std::string StatusLine;
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Body;
  bool Complete = false;  // a header block was received

  /// The first header of that name (any letter case), if there is one.
  std::optional<std::string> Header(const std::string& name) const {
    for (const auto& [key, value] : Headers) {
      if (::strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    }
    return std::nullopt;
  }

  static HttpResponse Parse(std::string raw) {
    HttpResponse response;
    response.Raw = std::move(raw);
    const auto end = response.Raw.find("\r\n\r\n");
    if (end == std::string::npos) return response;
    response.Complete = true;
    response.Body = response.Raw.substr(end + 4);
    std::size_t start = 0;
    bool first = true;
    while (start < end) {
      std::size_t lineEnd = response.Raw.find("\r\n", start);
      if (lineEnd == std::string::npos || lineEnd > end) lineEnd = end;
      const std::string line = response.Raw.substr(start, lineEnd - start);
      start = lineEnd + 2;
      if (first) {
        response.StatusLine = line;
        if (line.size() > 12) response.Status = std::atoi(line.c_str() + 9);
        first = false;
      } else if (const auto colon = line.find(':'); colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        value.erase(0, value.find_first_not_of(' '));
        response.Headers.emplace_back(line.substr(0, colon), value);
      }
    }
    return response;
  }
};

/// A client connection to 127.0.0.1.
class RawClient {
 public:
  explicit RawClient(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    socklen_t length = sizeof address;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    localPort_ = ntohs(address.sin_port);
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool Connected() const { return connected_; }
  int LocalPort() const { return localPort_; }
  bool Send(const std::string& bytes) {
    return ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  }
  /// Everything until the server closes (or the deadline passes); `closed` tells which.
  std::string ReadToClose(bool& closed, std::chrono::milliseconds timeout = 20s) {
    std::string data;
    closed = false;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[65536];
    while (true) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return data;
      pollfd wait{fd_, POLLIN, 0};
      if (::poll(&wait, 1, static_cast<int>(left.count())) <= 0) continue;
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n <= 0) {
        closed = true;
        return data;
      }
      data.append(buffer, static_cast<std::size_t>(n));
    }
  }

 private:
  int fd_;
  bool connected_ = false;
  int localPort_ = 0;
};

/// Waits until 127.0.0.1:`port` accepts connections; false at the deadline.
inline bool WaitUntilAccepting(int port, std::chrono::milliseconds timeout = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!RawClient(port).Connected()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

/// Sends one request on a new connection and reads the response until the server closes.
inline HttpResponse Exchange(int port, const std::string& request, bool* closed = nullptr,
                             int* localPort = nullptr) {
  RawClient client(port);
  if (localPort != nullptr) *localPort = client.LocalPort();
  if (!client.Connected() || !client.Send(request)) return {};
  bool wasClosed = false;
  HttpResponse response = HttpResponse::Parse(client.ReadToClose(wasClosed));
  if (closed != nullptr) *closed = wasClosed;
  return response;
}

/// A GET (or another method without body) of `target` as HTTP/1.0 with extra header lines.
inline HttpResponse Request(int port, const std::string& method, const std::string& target,
                            const std::string& headers = "") {
  return Exchange(port, method + " " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n" + headers + "\r\n");
}

/// The real executable, started headless with the given arguments in the C locale. Its standard
/// output lines are collected as they come.
class HeadlessServer {
 public:
  HeadlessServer(const std::filesystem::path& home, std::vector<std::string> arguments,
                 bool withHome = true) {
    std::vector<std::string> argv = {HTTPSERVER_BINARY, "--headless"};
    if (withHome) {
      argv.push_back("--home");
      argv.push_back(home.string());
    }
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Start(argv);
  }
  /// Starts the executable with exactly `argv` (program first).
  explicit HeadlessServer(const std::vector<std::string>& argv) { Start(argv); }

  ~HeadlessServer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (stdin_ >= 0) ::close(stdin_);
    if (outReader_.joinable()) outReader_.join();
    if (errReader_.joinable()) errReader_.join();
  }
  HeadlessServer(const HeadlessServer&) = delete;
  HeadlessServer& operator=(const HeadlessServer&) = delete;

  /// Waits until a line matching `pattern` (ECMAScript) appears; answers it, or empty at the deadline.
  std::optional<std::string> WaitForLine(const std::string& pattern, std::chrono::milliseconds timeout = 20s,
                                         std::size_t fromLine = 0) {
    const std::regex expression(pattern);
    std::unique_lock<std::mutex> lock(mutex_);
    std::optional<std::string> found;
    changed_.wait_for(lock, timeout, [&] {
      for (std::size_t i = fromLine; i < lines_.size(); ++i) {
        if (std::regex_search(lines_[i], expression)) {
          found = lines_[i];
          return true;
        }
      }
      return outClosed_;
    });
    if (!found) {
      for (std::size_t i = fromLine; i < lines_.size(); ++i) {
        if (std::regex_search(lines_[i], expression)) found = lines_[i];
      }
    }
    return found;
  }
  /// Waits for the listening line; false when the start failed or took too long.
  bool WaitUntilListening() { return WaitForLine("^Listening for HTTP connections on ").has_value(); }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }
  /// The process id while it runs; -1 once it has ended and been waited for.
  pid_t Pid() const { return pid_; }
  std::size_t LineCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_.size();
  }
  std::string Stderr() {
    std::lock_guard<std::mutex> lock(mutex_);
    return stderr_;
  }

  /// Writes one command line to standard input.
  void Command(const std::string& line) {
    const std::string text = line + "\n";
    (void)!::write(stdin_, text.data(), text.size());
  }
  void CloseInput() {
    ::close(stdin_);
    stdin_ = -1;
  }
  /// Sends `signal` and waits for the end; answers the exit status, or -1 at the deadline.
  int Signal(int signal, std::chrono::milliseconds timeout = 30s) {
    ::kill(pid_, signal);
    return WaitExit(timeout);
  }
  /// Waits for the process to end; its exit status, -2 for a death by signal, -1 at the deadline.
  int WaitExit(std::chrono::milliseconds timeout = 30s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (pid_ > 0) {
      int status = 0;
      const pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        pid_ = -1;
        if (outReader_.joinable()) outReader_.join();
        if (errReader_.joinable()) errReader_.join();
        return WIFEXITED(status) ? WEXITSTATUS(status) : -2;
      }
      if (std::chrono::steady_clock::now() >= deadline) return -1;
      std::this_thread::sleep_for(5ms);
    }
    return -1;
  }

 private:
  void Start(const std::vector<std::string>& argv) {
    int in[2];
    int out[2];
    int err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
      if (std::strncmp(*e, "LC_", 3) != 0 && std::strncmp(*e, "LANG", 4) != 0) environment.emplace_back(*e);
    }
    environment.emplace_back("LC_ALL=C");
    std::vector<char*> env;
    for (auto& e : environment) env.push_back(e.data());
    env.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execve(args[0], args.data(), env.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    stdin_ = in[1];
    outReader_ = std::thread([this, fd = out[0]] { ReadLines(fd); });
    errReader_ = std::thread([this, fd = err[0]] { ReadError(fd); });
  }

  void ReadLines(int fd) {
    std::string pending;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
      pending.append(buffer, static_cast<std::size_t>(n));
      std::lock_guard<std::mutex> lock(mutex_);
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos;) {
        lines_.push_back(pending.substr(0, end));
        pending.erase(0, end + 1);
      }
      changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard<std::mutex> lock(mutex_);
    if (!pending.empty()) lines_.push_back(pending);
    outClosed_ = true;
    changed_.notify_all();
  }

  void ReadError(int fd) {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
      std::lock_guard<std::mutex> lock(mutex_);
      stderr_.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  int stdin_ = -1;
  std::thread outReader_;
  std::thread errReader_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::string stderr_;
  bool outClosed_ = false;
};

}  // namespace httpserver::testing
