/*
 * Makes a local certificate authority and a server certificate signed by it, writes both with the
 * server's key below the home folder, and enters their paths in the configuration file.
 * MakeHomeCertificates drives the run: it refuses existing files, gathers the host's names, has
 * MakeCertificates build everything in memory, and only then writes. OpenSSL is called through
 * pointers bound at run time, which RequireFunctions loads before the other helpers use them.
 * Errors travel as exceptions up to MakeHomeCertificates, which removes the files it wrote, logs
 * the reason and returns false.
 */
#include "app/CertificateMaker.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "app/MainController.h"
#include "app/WebRoot.h"
#include "platform/Classes.h"
#include "platform/IniFile.h"
#include "platform/Random.h"
#include "ssl/IdSSLOpenSSLHeaders.h"

namespace httpserver {

namespace {

// ---- OpenSSL objects ----------------------------------------------------------------------------

template <class T>
using TOwned = std::unique_ptr<T, void (*)(T*)>;

// The lambda looks up the ossl pointer when the key is released, not when the handle is made. A
// null key is allowed: unique_ptr does not call its deleter for null.
TOwned<EVP_PKEY> OwnKey(EVP_PKEY* key) {
  return {key, [](EVP_PKEY* k) { ossl::EVP_PKEY_free(k); }};
}
TOwned<X509> OwnCertificate(X509* certificate) {
  return {certificate, [](X509* c) { ossl::X509_free(c); }};
}

/// The reason of OpenSSL's last error (the queue is emptied), or a fallback.
std::string OpenSSLReason() {
  std::string reason;
  for (unsigned long code; (code = ossl::ERR_get_error()) != 0;) {
    char text[256];
    ossl::ERR_error_string_n(code, text, sizeof text);
    reason = text;  // the last one is the nearest to the failed call
  }
  return reason.empty() ? std::string("no reason given") : reason;
}

// Reads OpenSSL's error queue, so it has to run before another OpenSSL call can add to that queue.
[[noreturn]] void Fail(const std::string& what) {
  throw ECertificateError(what + " failed: " + OpenSSLReason());
}

// Takes a plain C string so that the usual successful call builds no std::string.
void Check(bool ok, const char* what) {
  if (!ok) Fail(what);
}

/// The functions the maker needs: all bound, or ECertificateError naming those that are not.
void RequireFunctions() {
  if (!LoadOpenSSLLibraries()) {
    throw ECertificateError("the OpenSSL 3 libraries (libssl.so.3, libcrypto.so.3) could not be loaded");
  }
  // Built after the load on purpose: the list copies the pointers' present values, and before the
  // load they would not be bound yet.
  const std::vector<std::pair<const char*, const void*>> needed = {
      {"EVP_PKEY_CTX_new_from_name", reinterpret_cast<const void*>(ossl::EVP_PKEY_CTX_new_from_name)},
      {"EVP_PKEY_CTX_free", reinterpret_cast<const void*>(ossl::EVP_PKEY_CTX_free)},
      {"EVP_PKEY_keygen_init", reinterpret_cast<const void*>(ossl::EVP_PKEY_keygen_init)},
      {"EVP_PKEY_CTX_set_group_name", reinterpret_cast<const void*>(ossl::EVP_PKEY_CTX_set_group_name)},
      {"EVP_PKEY_generate", reinterpret_cast<const void*>(ossl::EVP_PKEY_generate)},
      {"EVP_PKEY_free", reinterpret_cast<const void*>(ossl::EVP_PKEY_free)},
      {"EVP_sha256", reinterpret_cast<const void*>(ossl::EVP_sha256)},
      {"X509_new", reinterpret_cast<const void*>(ossl::X509_new)},
      {"X509_set_version", reinterpret_cast<const void*>(ossl::X509_set_version)},
      {"X509_get_serialNumber", reinterpret_cast<const void*>(ossl::X509_get_serialNumber)},
      {"X509_getm_notBefore", reinterpret_cast<const void*>(ossl::X509_getm_notBefore)},
      {"X509_getm_notAfter", reinterpret_cast<const void*>(ossl::X509_getm_notAfter)},
      {"X509_time_adj_ex", reinterpret_cast<const void*>(ossl::X509_time_adj_ex)},
      {"X509_set_pubkey", reinterpret_cast<const void*>(ossl::X509_set_pubkey)},
      {"X509_add_ext", reinterpret_cast<const void*>(ossl::X509_add_ext)},
      {"X509_sign", reinterpret_cast<const void*>(ossl::X509_sign)},
      {"X509_digest", reinterpret_cast<const void*>(ossl::X509_digest)},
      {"X509_NAME_new", reinterpret_cast<const void*>(ossl::X509_NAME_new)},
      {"X509_NAME_free", reinterpret_cast<const void*>(ossl::X509_NAME_free)},
      {"X509_NAME_add_entry_by_txt", reinterpret_cast<const void*>(ossl::X509_NAME_add_entry_by_txt)},
      {"X509V3_set_ctx", reinterpret_cast<const void*>(ossl::X509V3_set_ctx)},
      {"X509V3_EXT_nconf_nid", reinterpret_cast<const void*>(ossl::X509V3_EXT_nconf_nid)},
      {"X509_EXTENSION_free", reinterpret_cast<const void*>(ossl::X509_EXTENSION_free)},
      {"ASN1_TIME_to_tm", reinterpret_cast<const void*>(ossl::ASN1_TIME_to_tm)},
      {"BN_bin2bn", reinterpret_cast<const void*>(ossl::BN_bin2bn)},
      {"BN_free", reinterpret_cast<const void*>(ossl::BN_free)},
      {"BN_to_ASN1_INTEGER", reinterpret_cast<const void*>(ossl::BN_to_ASN1_INTEGER)},
      {"BIO_s_mem", reinterpret_cast<const void*>(ossl::BIO_s_mem)},
      {"BIO_new", reinterpret_cast<const void*>(ossl::BIO_new)},
      {"BIO_free", reinterpret_cast<const void*>(ossl::BIO_free)},
      {"BIO_ctrl", reinterpret_cast<const void*>(ossl::BIO_ctrl)},
      {"PEM_write_bio_X509", reinterpret_cast<const void*>(ossl::PEM_write_bio_X509)},
      {"PEM_write_bio_PrivateKey", reinterpret_cast<const void*>(ossl::PEM_write_bio_PrivateKey)},
  };
  // All gaps are gathered before raising, so one message names them together, for example
  // "BN_free, BIO_new".
  std::string missing;
  for (const auto& [name, slot] : needed) {
    if (slot == nullptr) missing += (missing.empty() ? "" : ", ") + std::string(name);
  }
  if (!missing.empty()) throw ECertificateError("the loaded OpenSSL library lacks " + missing);
  // Drops errors left by earlier OpenSSL work on this thread, which OpenSSLReason could otherwise
  // report as the cause of a later failure.
  ossl::ERR_clear_error();
}

/// A new ECDSA key on the P-256 curve.
TOwned<EVP_PKEY> NewP256Key() {
  std::unique_ptr<EVP_PKEY_CTX, void (*)(EVP_PKEY_CTX*)> context(
      ossl::EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr),
      [](EVP_PKEY_CTX* c) { ossl::EVP_PKEY_CTX_free(c); });
  Check(context != nullptr, "Making an EC key context");
  Check(ossl::EVP_PKEY_keygen_init(context.get()) > 0, "Starting the key generation");
  Check(ossl::EVP_PKEY_CTX_set_group_name(context.get(), "P-256") > 0, "Choosing the curve P-256");
  // EVP_PKEY_generate allocates the key when it is handed a null pointer; the caller then owns it,
  // which OwnKey takes over.
  EVP_PKEY* key = nullptr;
  Check(ossl::EVP_PKEY_generate(context.get(), &key) > 0 && key != nullptr, "Generating the key");
  return OwnKey(key);
}

/// A name of (field, text) entries; texts longer than 64 bytes are cut (the X.509 upper bound).
std::unique_ptr<X509_NAME, void (*)(X509_NAME*)> NewName(
    const std::vector<std::pair<const char*, std::string>>& entries) {
  std::unique_ptr<X509_NAME, void (*)(X509_NAME*)> name(ossl::X509_NAME_new(),
                                                        [](X509_NAME* n) { ossl::X509_NAME_free(n); });
  Check(name != nullptr, "Making a name");
  for (const auto& [field, text] : entries) {
    const std::string value = text.substr(0, 64);
    // The first -1 lets OpenSSL measure the text up to its terminating null; the second -1 and the
    // 0 append the entry at the end as a component of its own, so the entries keep the order of
    // the list.
    Check(ossl::X509_NAME_add_entry_by_txt(name.get(), field, MBSTRING_UTF8,
                                           reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1,
                                           0) == 1,
          "Adding a name entry");
  }
  return name;
}

// Builds the extension from OpenSSL's text syntax and appends it. The context supplies what some
// values are computed from: "hash" reads the public key of `certificate`, and "keyid" reads the
// subject key identifier of `issuer`. Both must therefore be in place before the call, and signing
// has to come after the last extension, because the signature covers them.
void AddExtension(X509* certificate, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX context{};
  ossl::X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  X509_EXTENSION* extension = ossl::X509V3_EXT_nconf_nid(nullptr, &context, nid, value.c_str());
  if (extension == nullptr) Fail("Making the extension " + value);
  const int added = ossl::X509_add_ext(certificate, extension, -1);
  // X509_add_ext stores a copy, so this one is freed in either case, and before the Check that may
  // throw.
  ossl::X509_EXTENSION_free(extension);
  Check(added == 1, "Adding an extension");
}

/// A certificate of `subjectKey` with a random positive serial, version 3, validity from
/// `start` - 1 hour to `validDays` days later, and the issuer's name (itself when `issuer` is null).
TOwned<X509> NewCertificate(EVP_PKEY* subjectKey, X509_NAME* subject, X509* issuer, std::time_t start,
                            int validDays) {
  TOwned<X509> certificate = OwnCertificate(ossl::X509_new());
  Check(certificate != nullptr, "Making a certificate");
  X509* c = certificate.get();
  Check(ossl::X509_set_version(c, X509_VERSION_3) == 1, "Setting the version");
  unsigned char serial[16];
  SecureRandomBytes(serial, sizeof serial);
  // Clearing the top bit keeps the number positive, and setting the next one rules out a leading
  // zero byte: 0x00 becomes 0x40 and 0xFF becomes 0x7F.
  serial[0] = static_cast<unsigned char>((serial[0] & 0x7F) | 0x40);  // positive, 16 bytes long
  std::unique_ptr<BIGNUM, void (*)(BIGNUM*)> number(ossl::BN_bin2bn(serial, sizeof serial, nullptr),
                                                    [](BIGNUM* n) { ossl::BN_free(n); });
  Check(
      number != nullptr && ossl::BN_to_ASN1_INTEGER(number.get(), ossl::X509_get_serialNumber(c)) != nullptr,
      "Setting the serial number");
  // An hour back for clocks that are a little behind; the whole span stays validDays long.
  std::time_t from = start;
  // Both ends are counted from the same `from`. With a start at 12:00 on 1 June and 10 days, the
  // certificate runs from 11:00 on 1 June to 11:00 on 11 June.
  Check(ossl::X509_time_adj_ex(ossl::X509_getm_notBefore(c), 0, -3600, &from) != nullptr,
        "Setting notBefore");
  Check(ossl::X509_time_adj_ex(ossl::X509_getm_notAfter(c), validDays, -3600, &from) != nullptr,
        "Setting notAfter");
  Check(ossl::X509_set_subject_name(c, subject) == 1, "Setting the subject");
  // Without an issuer the subject is used for both names, which is what makes the CA certificate
  // self-issued.
  Check(ossl::X509_set_issuer_name(c, issuer != nullptr ? ossl::X509_get_subject_name(issuer) : subject) == 1,
        "Setting the issuer");
  Check(ossl::X509_set_pubkey(c, subjectKey) == 1, "Setting the public key");
  return certificate;
}

/// PEM text written by `write` into a memory BIO.
template <class W>
std::string Pem(W&& write, const char* what) {
  std::unique_ptr<BIO, void (*)(BIO*)> bio(ossl::BIO_new(ossl::BIO_s_mem()),
                                           [](BIO* b) { ossl::BIO_free(b); });
  Check(bio != nullptr, "Making a memory BIO");
  Check(write(bio.get()) == 1, what);
  char* data = nullptr;
  // Returns the length and points `data` at the BIO's own buffer, without a copy. The pointer is
  // valid only while the BIO lives, so the text is copied out first.
  const long length = ossl::BIO_ctrl(bio.get(), BIO_CTRL_INFO, 0, &data);
  Check(length > 0 && data != nullptr, what);
  std::string text(data, static_cast<std::size_t>(length));
  // The BIO may hold a private key: clear it before it is freed.
  std::fill(data, data + length, '\0');
  return text;
}

// Hashes the certificate's DER form with SHA-256 and writes it as upper-case hex pairs with
// colons: bytes 0A FF give "0A:FF", and the full 32 bytes give 95 characters.
std::string Fingerprint(X509* certificate) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  Check(ossl::X509_digest(certificate, ossl::EVP_sha256(), digest, &length) == 1,
        "Computing the fingerprint");
  std::string text;
  for (unsigned int i = 0; i < length; ++i) text += Format(i == 0 ? "%02X" : ":%02X", digest[i]);
  return text;
}

// ASN1_TIME_to_tm yields the time in GMT, so it is printed as it is, with no conversion to local
// time.
std::string TimeText(const ASN1_TIME* time) {
  std::tm parts{};
  Check(ossl::ASN1_TIME_to_tm(time, &parts) == 1, "Reading a validity time");
  char text[64];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S GMT", &parts);
  return text;
}

// Accepts ASCII letters, digits, hyphens and inner dots, up to the 253 characters DNS allows. The
// comma must stay out: MakeCertificates joins the names as "DNS:a,DNS:b", where a comma would
// start another entry. A host called "my_host" is refused as well and adds no name of its own.
bool IsHostName(const std::string& name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

// Keeps the order of first arrival and compares through SameText, so a host that is itself called
// "localhost" does not appear twice.
void AddOnce(std::vector<std::string>& list, const std::string& value) {
  for (const std::string& existing : list) {
    if (SameText(existing, value)) return;
  }
  list.push_back(value);
}

// One byte less than the buffer is offered, so the zero-filled last byte ends even a name that was
// cut. A failure gives an empty name, which IsHostName refuses.
std::string HostName() {
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

// ---- Files ---------------------------------------------------------------------------------------

/// Writes a new file with exactly `mode`; raises when it exists or cannot be written.
void MakeNewFile(const std::string& fileName, std::string_view contents, mode_t mode) {
  if (const int error = WriteNewFile(fileName, contents, mode); error != 0) {
    throw ECertificateError("cannot make " + fileName + ": " + SysErrorMessage(error));
  }
}

/// Replaces `fileName` with `contents` through a new file renamed over it, keeping its mode; a
/// symbolic link is followed, so the file it names is the one replaced.
void ReplaceFile(const std::string& fileName, const std::string& contents) {
  std::error_code error;
  const std::filesystem::path target = std::filesystem::canonical(fileName, error);
  if (error) throw ECertificateError("cannot read " + fileName + ": " + error.message());
  struct stat info {};
  if (::stat(target.c_str(), &info) != 0) {
    throw ECertificateError("cannot read " + fileName + ": " + SysErrorMessage(errno));
  }
  // The temporary file lies in the target's own folder, because rename replaces a file in one step
  // only within one file system. mkostemp writes the chosen name over the X characters in this
  // string.
  std::string temporary = target.string() + ".XXXXXX";
  const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
  if (fd < 0)
    throw ECertificateError("cannot write beside " + target.string() + ": " + SysErrorMessage(errno));
  // mkostemp creates the file with mode 0600, so the old mode has to be set by hand; the mask
  // keeps the permission bits and drops the file type.
  bool ok = ::fchmod(fd, info.st_mode & 07777) == 0;
  for (std::size_t done = 0; ok && done < contents.size();) {
    const ssize_t n = ::write(fd, contents.data() + done, contents.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A short write just moves `done` forward and the loop goes on; a write of 0 bytes ends it as
    // a failure instead of spinning.
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  // The contents must reach the disk before the rename, or a crash could leave the file's name on
  // incomplete data.
  ok = ok && ::fsync(fd) == 0;
  // Saved now because close may overwrite errno.
  const int writeError = errno;
  if (::close(fd) != 0) ok = false;
  if (ok && ::rename(temporary.c_str(), target.c_str()) == 0) return;
  // If `ok` still holds, the rename itself failed and errno is its own. It is read before unlink,
  // which could change it.
  const int renameError = ok ? errno : writeError;
  ::unlink(temporary.c_str());
  throw ECertificateError("cannot write " + target.string() + ": " + SysErrorMessage(renameError));
}

/// Makes the missing folders of `folder` with mode 0755.
void MakeFoldersOrRaise(const std::string& folder) {
  if (const int error = MakeFolders(folder, 0755); error != 0) {
    throw ECertificateError("cannot make the folder " + folder + ": " + SysErrorMessage(error));
  }
}

// Read in binary, so line ends arrive unchanged and FillEmptyIniValues can see which kind the file
// uses.
std::string ReadFile(const std::string& fileName) {
  std::ifstream in(fileName, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string JoinNames(const TCertificateNames& names) {
  std::string text;
  for (const std::string& name : names.DnsNames) text += (text.empty() ? "" : ", ") + name;
  for (const std::string& address : names.IpAddresses) text += (text.empty() ? "" : ", ") + address;
  return text;
}

}  // namespace

TCertificateNames HostCertificateNames() {
  TCertificateNames names;
  names.DnsNames.push_back("localhost");
  const std::string host = HostName();
  if (IsHostName(host)) {
    AddOnce(names.DnsNames, host);
    // A short name gains its ".local" form, a full one its first label: "nas" adds "nas.local",
    // while "nas.example.org" adds "nas".
    const auto dot = host.find('.');
    if (dot == std::string::npos) {
      AddOnce(names.DnsNames, host + ".local");  // the name zeroconf (mDNS) gives it on the local network
    } else {
      AddOnce(names.DnsNames, host.substr(0, dot));
    }
  }
  names.IpAddresses = {"127.0.0.1", "::1"};
  ifaddrs* interfaces = nullptr;
  if (::getifaddrs(&interfaces) == 0) {
    for (const ifaddrs* entry = interfaces; entry != nullptr; entry = entry->ifa_next) {
      // An interface without an address is listed with a null ifa_addr.
      if (entry->ifa_addr == nullptr) continue;
      char text[INET6_ADDRSTRLEN] = {};
      if (entry->ifa_addr->sa_family == AF_INET) {
        const auto* address = reinterpret_cast<const sockaddr_in*>(entry->ifa_addr);
        // The loopback addresses are in the list already, so AddOnce drops them when the loopback
        // interface reports them again.
        if (::inet_ntop(AF_INET, &address->sin_addr, text, sizeof text)) AddOnce(names.IpAddresses, text);
      } else if (entry->ifa_addr->sa_family == AF_INET6) {
        const auto* address = reinterpret_cast<const sockaddr_in6*>(entry->ifa_addr);
        // Only the address is written, without the interface's scope: a link-local one appears as
        // "fe80::1", not "fe80::1%eth0".
        if (::inet_ntop(AF_INET6, &address->sin6_addr, text, sizeof text)) AddOnce(names.IpAddresses, text);
      }
    }
    ::freeifaddrs(interfaces);
  }
  return names;
}

TMadeCertificates MakeCertificates(const TCertificateNames& names, const std::string& hostName,
                                   int validDays) {
  RequireFunctions();
  // One reading of the clock serves the CA's name and both certificates, which therefore begin and
  // end at the same moments.
  const std::time_t now = std::time(nullptr);
  char stamp[32];
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);
  const std::string host = hostName.empty() ? std::string("localhost") : hostName;

  // The CA: its name carries the time, so that two CAs of one host are told apart on a phone.
  TOwned<EVP_PKEY> caKey = NewP256Key();
  // The common name has 20 characters of text and 19 of time, 39 in all, so the cut at 64 in
  // NewName does not touch the time.
  const auto caName =
      NewName({{"O", "httpserver"}, {"OU", host}, {"CN", std::string("httpserver local CA ") + stamp}});
  TOwned<X509> ca = NewCertificate(caKey.get(), caName.get(), nullptr, now, validDays);
  // The path length 0 lets this CA sign end certificates but no further CA below it.
  AddExtension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
  AddExtension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign");
  // Has to be on the CA before the server certificate is made, whose authority key identifier is
  // taken from it.
  AddExtension(ca.get(), ca.get(), NID_subject_key_identifier, "hash");
  Check(ossl::X509_sign(ca.get(), caKey.get(), ossl::EVP_sha256()) > 0, "Signing the CA certificate");

  // The server certificate, signed by the CA.
  TOwned<EVP_PKEY> serverKey = NewP256Key();
  const auto serverName = NewName({{"O", "httpserver"}, {"CN", host}});
  TOwned<X509> server = NewCertificate(serverKey.get(), serverName.get(), ca.get(), now, validDays);
  // Clients match the address they connect to against these names, so each one a user may type has
  // to be listed here; IP addresses need the "IP:" kind to match.
  std::string alternativeNames;
  for (const std::string& name : names.DnsNames)
    alternativeNames += (alternativeNames.empty() ? "DNS:" : ",DNS:") + name;
  for (const std::string& address : names.IpAddresses)
    alternativeNames += (alternativeNames.empty() ? "IP:" : ",IP:") + address;
  AddExtension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE");
  AddExtension(server.get(), ca.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth");
  // With no names at all the extension is left out, as there would be no value to build it from.
  if (!alternativeNames.empty()) AddExtension(server.get(), ca.get(), NID_subject_alt_name, alternativeNames);
  AddExtension(server.get(), ca.get(), NID_subject_key_identifier, "hash");
  // Copies the CA's subject key identifier; "always" makes this an error, not a silent omission,
  // when the identifier is missing.
  AddExtension(server.get(), ca.get(), NID_authority_key_identifier, "keyid:always");
  Check(ossl::X509_sign(server.get(), caKey.get(), ossl::EVP_sha256()) > 0, "Signing the server certificate");

  TMadeCertificates made;
  made.CACertificatePem =
      Pem([&](BIO* bio) { return ossl::PEM_write_bio_X509(bio, ca.get()); }, "Writing the CA");
  made.ServerCertificatePem =
      Pem([&](BIO* bio) { return ossl::PEM_write_bio_X509(bio, server.get()); }, "Writing the certificate");
  made.ServerKeyPem = Pem(
      [&](BIO* bio) {
        // No cipher and no passphrase are given, so the key is written unencrypted and its
        // protection rests on the mode of the file it goes into.
        return ossl::PEM_write_bio_PrivateKey(bio, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
      },
      "Writing the key");
  made.CAFingerprint = Fingerprint(ca.get());
  // The CA ends at the same time, so this one text holds for both certificates.
  made.NotAfter = TimeText(ossl::X509_getm_notAfter(server.get()));
  // The CA's key goes with caKey: nothing else can ever be signed by this CA.
  return made;
}

// Sets each key that is missing or empty in the section and leaves set ones as they are. The text
// is split into lines, edited and joined again, so comments and other sections keep their place. A
// missing section is added at the end.
std::string FillEmptyIniValues(const std::string& text, const std::string& section,
                               const std::vector<std::pair<std::string, std::string>>& values) {
  // One CRLF anywhere turns all line ends of the result into CRLF.
  const std::string newline = text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  std::vector<std::string> lines;
  // A final newline starts no extra line: "a\nb\n" gives two lines and is joined back the same. A
  // text without one gains it.
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }

  // The lines are scanned afresh for each key, because an insertion for the previous key shifts
  // the indices after it.
  for (const auto& [key, value] : values) {
    std::string current;
    bool inSection = false;
    bool found = false;
    std::size_t sectionEnd = std::string::npos;  // the line after the first matching section's last entry
    for (std::size_t i = 0; i < lines.size() && !found; ++i) {
      const std::string line = Trim(lines[i]);
      if (line.empty() || line[0] == ';' || line[0] == '#') continue;
      if (line[0] == '[') {
        // A header without its closing bracket takes the rest of the line as its name.
        const auto close = line.find(']');
        current = Trim(
            std::string_view(line).substr(1, close == std::string::npos ? std::string::npos : close - 1));
        const bool wasInSection = inSection;
        inSection = SameText(current, section);
        if (inSection && !wasInSection && sectionEnd == std::string::npos) sectionEnd = i + 1;
        continue;
      }
      const auto eq = line.find('=');
      if (!inSection || eq == std::string::npos) continue;
      // Follows the entries only, so a new key lands after the last of them and before trailing
      // blank lines or comments. With "[CERT]", "SCERT=", "" and "[X]" it goes from 1 to 2, and a
      // missing ROOTCERT is inserted as the third line.
      if (sectionEnd != std::string::npos && i + 1 > sectionEnd) sectionEnd = i + 1;
      if (!SameText(Trim(std::string_view(line).substr(0, eq)), key)) continue;
      // Set even when the key has a value, which ends the scan and prevents a second line for the
      // same key.
      found = true;
      // The line is parsed alone by TIniFile, the class MakeHomeCertificates reads the file with,
      // so both agree on what counts as empty.
      if (TIniFile::FromText(lines[i]).ReadString("", key).empty()) {
        // The key keeps its spelling from the file; spaces around it are dropped.
        lines[i] = Trim(std::string_view(line).substr(0, eq)) + "=" + value;
      }
    }
    if (found) continue;
    if (sectionEnd == std::string::npos) {
      // A blank line separates the new section from the text before it. The next key then finds
      // this section and is inserted after the first, so the given order is kept.
      if (!lines.empty() && !Trim(lines.back()).empty()) lines.emplace_back();
      lines.push_back("[" + section + "]");
      lines.push_back(key + "=" + value);
    } else {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(sectionEnd), key + "=" + value);
    }
  }

  std::string result;
  for (const std::string& line : lines) result += line + newline;
  return result;
}

bool MakeHomeCertificates(const std::string& homeFolder, const std::function<void(const std::string&)>& log) {
  std::string home = ExpandFileName(homeFolder.empty() ? std::string(".") : homeFolder);
  if (home.back() != '/') home += '/';
  const std::string configFile = home + std::string(TMainController::kConfigFileName);
  // The files this run has created, to be removed if a later step fails. A name is added only
  // after its file was made, so a file that was there before is not deleted.
  std::vector<std::string> written;
  try {
    if (!FileExists(configFile)) throw ECertificateError(configFile + " not found");
    const std::string configText = ReadFile(configFile);
    const TIniFile ini = TIniFile::FromText(configText);
    struct TTarget {
      const char* Key;
      const char* Default;
      std::string Name;
    };
    TTarget targets[] = {{"ROOTCERT", "certs/ca.pem", {}},
                         {"SCERT", "certs/server.pem", {}},
                         {"RSAKEY", "certs/server.key", {}}};
    std::vector<std::pair<std::string, std::string>> fill;
    for (TTarget& target : targets) {
      target.Name = ini.ReadString("CERT", target.Key);
      // An empty key takes the default path, and the pair is remembered for the configuration
      // file: without an entry, SCERT becomes "certs/server.pem".
      if (target.Name.empty()) {
        target.Name = target.Default;
        fill.emplace_back(target.Key, target.Default);
      }
      const std::string file = home + target.Name;
      struct stat info {};
      // lstat looks at the name itself, so a link that leads nowhere also counts as existing. All
      // three names are tested before anything is generated or written.
      if (::lstat(file.c_str(), &info) == 0) {
        throw ECertificateError(file + " exists already (" + target.Key +
                                "): no file is overwritten; move the old certificate files away first");
      }
    }
    const std::string caFile = home + targets[0].Name;
    const std::string certificateFile = home + targets[1].Name;
    const std::string keyFile = home + targets[2].Name;

    const std::string host = HostName();
    const TCertificateNames names = HostCertificateNames();
    // A host name that IsHostName refuses is passed as empty, and MakeCertificates then uses
    // "localhost".
    TMadeCertificates made = MakeCertificates(names, IsHostName(host) ? host : std::string());

    // Folders made here stay when a later step fails; only files are taken back.
    for (const std::string& file : {caFile, certificateFile, keyFile}) {
      MakeFoldersOrRaise(std::filesystem::path(file).parent_path().string());
    }
    // Created with mode 0600 from the start, so there is no moment at which other users could open
    // the key.
    MakeNewFile(keyFile, made.ServerKeyPem, 0600);
    written.push_back(keyFile);
    // The copy in memory is no longer needed once the file is written, so it is overwritten before
    // the remaining steps.
    std::fill(made.ServerKeyPem.begin(), made.ServerKeyPem.end(), '\0');
    MakeNewFile(certificateFile, made.ServerCertificatePem, 0644);
    written.push_back(certificateFile);
    MakeNewFile(caFile, made.CACertificatePem, 0644);
    written.push_back(caFile);
    // Comes last, so the configuration does not name the new files before they exist. If it fails,
    // the three files are removed again.
    if (!fill.empty()) ReplaceFile(configFile, FillEmptyIniValues(configText, "CERT", fill));
    // From here the files are kept, even if a call of `log` below throws.
    written.clear();

    log("Made the local CA " + caFile + " (ECDSA P-256, valid until " + made.NotAfter + ").");
    log("CA SHA-256 fingerprint: " + made.CAFingerprint);
    log("Made the server certificate " + certificateFile + " for " + JoinNames(names) + ".");
    log("Made the private key " + keyFile + " (readable by you alone).");
    if (fill.empty()) {
      log("IP_A.INI: the [CERT] keys were set already and are kept.");
    } else {
      std::string keys;
      for (const auto& [key, value] : fill) keys += (keys.empty() ? "" : ", ") + key + "=" + value;
      log("IP_A.INI: set " + keys + ".");
    }
    log("To trust the server on a phone or another computer, install " + caFile +
        " there as a trusted CA and check that its SHA-256 fingerprint is the one above. The CA's key is "
        "not kept: it signs nothing else.");
    return true;
  } catch (const std::exception& error) {
    // Only reached with names in the list when a step failed before the configuration was updated.
    for (const std::string& file : written) ::unlink(file.c_str());
    log(std::string("Making the certificates failed: ") + error.what());
    return false;
  }
}

}  // namespace httpserver
