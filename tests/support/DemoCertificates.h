// Demo certificates for a temporary home folder, made by scripts/make-demo-certs of this source tree:
// a demo CA, a server certificate for localhost with an encrypted key whose pass phrase goes to the
// home's secrets.ini, and a client certificate (certs/client.pem, certs/client.key).
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace httpserver::testing {

/// The [CERT] lines that point IP_A.INI at the places the demo certificates are made in.
inline constexpr const char* kDemoCertConfig =
    "[CERT]\nROOTCERT=certs/ca.pem\nSCERT=certs/server.pem\nRSAKEY=certs/server.key\n";

/// scripts/make-demo-certs of the source tree these tests belong to.
inline std::filesystem::path DemoCertificateScript() {
  return std::filesystem::path(__FILE__).parent_path().parent_path().parent_path() / "scripts" /
         "make-demo-certs";
}

/// Runs the script on `home` (which holds an IP_A.INI with the [CERT] lines); true when it succeeded.
/// Its output is discarded.
inline bool MakeDemoCertificates(const std::filesystem::path& home) {
  const std::string script = DemoCertificateScript().string();
  const std::string folder = home.string();
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl(script.c_str(), script.c_str(), folder.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

/// The KEYPASSPHRASE line's value in the home's secrets.ini (empty when there is none).
inline std::string DemoKeyPassPhrase(const std::filesystem::path& home) {
  std::ifstream file(home / "secrets.ini");
  for (std::string line; std::getline(file, line);) {
    if (line.rfind("KEYPASSPHRASE=", 0) == 0) return line.substr(14);
  }
  return {};
}

}  // namespace httpserver::testing
