// A temporary home folder for the application, and a free loopback port to put in its IP_A.INI.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace httpserver::testing {

/// The whole contents of `file`; empty when it cannot be read.
inline std::string ReadWholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

/// A port that was free on 127.0.0.1 a moment ago.
inline int FreeLoopbackPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

/// A temporary home folder with IP_A.INI and a web root "www"; removed with everything in it.
class TempHome {
 public:
  TempHome() {
    std::string pattern = (std::filesystem::temp_directory_path() / "httpserver-home-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
    std::filesystem::create_directories(path_ / "www");
  }
  ~TempHome() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& Path() const { return path_; }
  /// Writes a file below the home folder (folders made as needed) with the given mode.
  void Write(const std::string& relative, const std::string& contents, mode_t mode = 0644) const {
    const auto file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << contents;
    ::chmod(file.c_str(), mode);
  }
  /// IP_A.INI listening on 127.0.0.1 with the given port text and web root.
  void WriteConfig(const std::string& port, const std::string& webRoot = "www",
                   const std::string& extra = "") const {
    Write("IP_A.INI", "[SERVER]\nWEBROOT=" + webRoot + "\nHOST=127.0.0.1\nPORT=" + port + "\n" + extra);
  }

 private:
  std::filesystem::path path_;
};

}  // namespace httpserver::testing
