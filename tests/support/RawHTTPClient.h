// A raw HTTP/1.x client for loopback tests: sends bytes as given and reads responses byte for byte.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

namespace httpserver::testing {

/// One connection to a port on 127.0.0.1. Reads wait at most their time-out; nothing is parsed
/// beyond what is needed to find the end of one response.
class RawHTTPClient {
 public:
  RawHTTPClient() = default;
  ~RawHTTPClient() { Close(); }
  RawHTTPClient(const RawHTTPClient&) = delete;
  RawHTTPClient& operator=(const RawHTTPClient&) = delete;

  bool Connect(int port) {
    Close();
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      Close();
      return false;
    }
    return true;
  }

  bool Send(const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      const ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      sent += static_cast<std::size_t>(n);
    }
    return true;
  }

  /// Ends the sending side (the server sees the end of the request body).
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }

  /// One response: the header block, then Content-Length bytes, or everything until the server
  /// closes when there is no Content-Length. Empty when nothing came in time.
  std::string ReadResponse(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::size_t headerEnd;
    while ((headerEnd = pending_.find("\r\n\r\n")) == std::string::npos) {
      if (Fill(deadline) <= 0) return Take(pending_.size());
    }
    headerEnd += 4;
    const long length = ContentLength(pending_.substr(0, headerEnd));
    if (length < 0) {
      while (Fill(deadline) > 0) {
      }
      return Take(pending_.size());
    }
    while (pending_.size() < headerEnd + static_cast<std::size_t>(length)) {
      if (Fill(deadline) <= 0) break;
    }
    return Take(std::min(pending_.size(), headerEnd + static_cast<std::size_t>(length)));
  }

  /// Everything until the server closes; `closed` tells whether it did within the time-out.
  std::string ReadUntilClose(bool* closed = nullptr,
                             std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int n;
    while ((n = Fill(deadline)) > 0) {
    }
    if (closed != nullptr) *closed = n == 0;
    return Take(pending_.size());
  }

  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pending_.clear();
  }

 private:
  static long ContentLength(const std::string& header) {
    std::string lower = header;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    }
    const std::size_t at = lower.find("\r\ncontent-length:");
    if (at == std::string::npos) return -1;
    return std::strtol(header.c_str() + at + 17, nullptr, 10);
  }

  std::string Take(std::size_t count) {
    std::string out = pending_.substr(0, count);
    pending_.erase(0, count);
    return out;
  }

  // >0 bytes read, 0 peer closed (or reset), -1 time-out.
  int Fill(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return -1;
      pollfd entry{fd_, POLLIN, 0};
      const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) return -1;
      char buffer[8192];
      const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return 0;
      pending_.append(buffer, static_cast<std::size_t>(n));
      return static_cast<int>(n);
    }
  }

  int fd_ = -1;
  std::string pending_;
};

}  // namespace httpserver::testing
