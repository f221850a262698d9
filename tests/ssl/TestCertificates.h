// Demo certificates made with the openssl command in a temporary folder, once per test process, and
// removed when the process ends. Nothing here is ever written into the source tree.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

namespace httpserver::testing {

/// Runs a shell command and returns its standard output, with standard error joined or discarded.
inline std::string CommandOutput(const std::string& command, bool withErrors = false) {
  std::string output;
  const std::string line = command + (withErrors ? " 2>&1" : " 2>/dev/null");
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(line.c_str(), "r"), pclose);
  if (!pipe) return output;
  std::array<char, 4096> chunk{};
  while (std::size_t n = std::fread(chunk.data(), 1, chunk.size(), pipe.get()))
    output.append(chunk.data(), n);
  return output;
}

/// A demo CA, a server certificate for localhost/127.0.0.1 with an encrypted RSA key, a client
/// certificate of the same CA, a client certificate of another CA and a key that matches no certificate.
class TestCertificates {
 public:
  static constexpr const char* KeyPassPhrase = "demo-pass-phrase";

  static const TestCertificates& Get() {
    static TestCertificates instance;
    return instance;
  }

  std::string Path(const char* name) const { return (folder_ / name).string(); }
  std::string CaFile() const { return Path("ca.pem"); }
  std::string ServerCert() const { return Path("server.pem"); }
  std::string ServerKey() const { return Path("server.key"); }  // encrypted with KeyPassPhrase
  std::string ClientCert() const { return Path("client.pem"); }
  std::string ClientKey() const { return Path("client.key"); }
  std::string OtherClientCert() const { return Path("other-client.pem"); }
  std::string OtherClientKey() const { return Path("other-client.key"); }
  std::string StrayKey() const { return Path("stray.key"); }
  /// A server certificate issued by an intermediate CA that the demo CA issued; the bundle holds
  /// both CAs.
  std::string MiddleServerCert() const { return Path("middle-server.pem"); }
  std::string MiddleServerKey() const { return Path("middle-server.key"); }
  std::string CaAndMiddleFile() const { return Path("ca-and-middle.pem"); }
  bool Ok() const { return ok_; }

  ~TestCertificates() {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

 private:
  TestCertificates() {
    std::string pattern = (std::filesystem::temp_directory_path() / "httpserver-ssl-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return;
    folder_ = pattern;
    const std::string d = folder_.string();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    ok_ = Run("printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\nextendedKeyUsage=serverAuth\\n' > " + d +
              "/server.ext") &&
          Run("printf 'extendedKeyUsage=clientAuth\\n' > " + d + "/client.ext") &&
          Run("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d +
              "/ca.pem -days 2 -subj '/O=Demo Test Org/CN=Demo Root CA'") &&
          Run("openssl req -x509" + ec + " -keyout " + d + "/other-ca.key -out " + d +
              "/other-ca.pem -days 2 -subj '/O=Other Org/CN=Other Root CA'") &&
          Run("openssl req -newkey rsa:2048 -passout pass:" + std::string(KeyPassPhrase) + " -keyout " + d +
              "/server.key -out " + d + "/server.csr -subj '/O=Demo Test Org/CN=localhost'") &&
          Sign("server", "ca") &&
          Run("openssl req" + ec + " -keyout " + d + "/client.key -out " + d +
              "/client.csr -subj '/O=Demo Test Org/CN=client.example'") &&
          Sign("client", "ca") &&
          Run("openssl req" + ec + " -keyout " + d + "/other-client.key -out " + d +
              "/other-client.csr -subj '/O=Other Org/CN=other.example'") &&
          Sign("other-client", "other-ca", "client") &&
          Run("printf 'basicConstraints=critical,CA:true\\nkeyUsage=keyCertSign,cRLSign\\n' > " + d +
              "/middle-ca.ext") &&
          Run("openssl req" + ec + " -keyout " + d + "/middle-ca.key -out " + d +
              "/middle-ca.csr -subj '/O=Demo Test Org/CN=Demo Intermediate CA'") &&
          Sign("middle-ca", "ca") &&
          Run("openssl req" + ec + " -keyout " + d + "/middle-server.key -out " + d +
              "/middle-server.csr -subj '/O=Demo Test Org/CN=localhost'") &&
          Sign("middle-server", "middle-ca", "server") &&
          Run("cat " + d + "/ca.pem " + d + "/middle-ca.pem > " + d + "/ca-and-middle.pem") &&
          Run("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out " + d + "/stray.key");
  }

  bool Sign(const std::string& name, const std::string& ca, const std::string& ext = "") {
    const std::string d = folder_.string();
    return Run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/" + ca + ".pem -CAkey " + d +
               "/" + ca + ".key -CAcreateserial -days 2 -extfile " + d + "/" + (ext.empty() ? name : ext) +
               ".ext -out " + d + "/" + name + ".pem");
  }

  static bool Run(const std::string& command) {
    // In a subshell, so that a redirection of the command's own output is kept.
    return std::system(("(" + command + ") >/dev/null 2>&1").c_str()) == 0;
  }

  std::filesystem::path folder_;
  bool ok_ = false;
};

}  // namespace httpserver::testing
