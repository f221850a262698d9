// Run-time binding of the OpenSSL 3 libraries: loading, function slots, one-time initialisation,
// the callback locks and the release at exit.
//
// Nothing here links libssl or libcrypto. OpenSSL's headers give the types and prototypes; each function
// the transport needs is looked up by name with dlsym into a typed pointer (`decltype(&::SSL_new)`) in
// namespace `ossl`. A process that never builds an SSL context never loads the libraries.
//
// Older names and their OpenSSL 3 slots:
//   SSLeay -> OpenSSL_version_num, SSLeay_version -> OpenSSL_version,
//   SSLv23_*_method -> TLS_*_method, SSL_library_init / SSL_load_error_strings -> OPENSSL_init_ssl,
//   SSL_get_peer_certificate -> SSL_get1_peer_certificate, X509_NAME_hash -> X509_NAME_hash_ex,
//   X509_get_notBefore/After -> X509_get0_notBefore/After, SSL_SESSION_get_id_ctx ->
//   SSL_SESSION_get0_id_context, X509_STORE_CTX_get_app_data -> ossl::StoreCtxSSL (a wrapper over
//   X509_STORE_CTX_get_ex_data).
// The SSLv2 and SSLv3 method families, RAND_screen and the DES functions are absent from OpenSSL 3 builds
// and are not bound. The locking and thread-id callbacks are no-ops there: OpenSSL locks itself.
// Macros over SSL_CTX_ctrl / SSL_ctrl (SSL_CTX_set_min_proto_version, ...) must be written as calls of the
// bound ctrl slots: the header macros would call the unlinked functions.
#pragma once

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace httpserver::ossl {

// Slots of the SSL library. Empty until bound; empty again after unloading.
inline decltype(&::SSL_CTX_set_cipher_list) SSL_CTX_set_cipher_list = nullptr;
inline decltype(&::SSL_CTX_new) SSL_CTX_new = nullptr;
inline decltype(&::SSL_CTX_free) SSL_CTX_free = nullptr;
inline decltype(&::SSL_set_fd) SSL_set_fd = nullptr;
inline decltype(&::SSL_CTX_use_PrivateKey_file) SSL_CTX_use_PrivateKey_file = nullptr;
inline decltype(&::SSL_CTX_use_certificate_file) SSL_CTX_use_certificate_file = nullptr;
inline decltype(&::OPENSSL_init_ssl) OPENSSL_init_ssl = nullptr;
inline decltype(&::SSL_state_string_long) SSL_state_string_long = nullptr;
inline decltype(&::SSL_get1_peer_certificate) SSL_get1_peer_certificate = nullptr;
inline decltype(&::SSL_CTX_set_verify) SSL_CTX_set_verify = nullptr;
inline decltype(&::SSL_CTX_get_verify_mode) SSL_CTX_get_verify_mode = nullptr;
inline decltype(&::SSL_CTX_set_verify_depth) SSL_CTX_set_verify_depth = nullptr;
inline decltype(&::SSL_CTX_get_verify_depth) SSL_CTX_get_verify_depth = nullptr;
inline decltype(&::SSL_CTX_set_default_passwd_cb) SSL_CTX_set_default_passwd_cb = nullptr;
inline decltype(&::SSL_CTX_set_default_passwd_cb_userdata) SSL_CTX_set_default_passwd_cb_userdata = nullptr;
inline decltype(&::SSL_CTX_check_private_key) SSL_CTX_check_private_key = nullptr;
inline decltype(&::SSL_new) SSL_new = nullptr;
inline decltype(&::SSL_free) SSL_free = nullptr;
inline decltype(&::SSL_accept) SSL_accept = nullptr;
inline decltype(&::SSL_connect) SSL_connect = nullptr;
inline decltype(&::SSL_read) SSL_read = nullptr;
inline decltype(&::SSL_peek) SSL_peek = nullptr;
inline decltype(&::SSL_has_pending) SSL_has_pending = nullptr;
inline decltype(&::SSL_write) SSL_write = nullptr;
inline decltype(&::SSL_get_error) SSL_get_error = nullptr;
inline decltype(&::TLS_method) TLS_method = nullptr;
inline decltype(&::TLS_server_method) TLS_server_method = nullptr;
inline decltype(&::TLS_client_method) TLS_client_method = nullptr;
// The fixed TLS 1.0 methods are deprecated and may be missing from a build: optional.
inline decltype(&::TLS_method) TLSv1_method = nullptr;
inline decltype(&::TLS_method) TLSv1_server_method = nullptr;
inline decltype(&::TLS_method) TLSv1_client_method = nullptr;
inline decltype(&::SSL_shutdown) SSL_shutdown = nullptr;
inline decltype(&::SSL_set_connect_state) SSL_set_connect_state = nullptr;
inline decltype(&::SSL_set_accept_state) SSL_set_accept_state = nullptr;
inline decltype(&::SSL_set_shutdown) SSL_set_shutdown = nullptr;
inline decltype(&::SSL_CTX_load_verify_locations) SSL_CTX_load_verify_locations = nullptr;
inline decltype(&::SSL_get_session) SSL_get_session = nullptr;
inline decltype(&::SSL_set_ex_data) SSL_set_ex_data = nullptr;
inline decltype(&::SSL_get_ex_data) SSL_get_ex_data = nullptr;
inline decltype(&::SSL_load_client_CA_file) SSL_load_client_CA_file = nullptr;
inline decltype(&::SSL_CTX_set_client_CA_list) SSL_CTX_set_client_CA_list = nullptr;
inline decltype(&::SSL_CTX_set_default_verify_paths) SSL_CTX_set_default_verify_paths = nullptr;
inline decltype(&::SSL_CTX_set_session_id_context) SSL_CTX_set_session_id_context = nullptr;
inline decltype(&::SSL_CIPHER_description) SSL_CIPHER_description = nullptr;
inline decltype(&::SSL_get_current_cipher) SSL_get_current_cipher = nullptr;
inline decltype(&::SSL_CIPHER_get_name) SSL_CIPHER_get_name = nullptr;
inline decltype(&::SSL_CIPHER_get_version) SSL_CIPHER_get_version = nullptr;
inline decltype(&::SSL_CIPHER_get_bits) SSL_CIPHER_get_bits = nullptr;
inline decltype(&::SSL_CTX_set_info_callback) SSL_CTX_set_info_callback = nullptr;
inline decltype(&::SSL_get_ex_data_X509_STORE_CTX_idx) SSL_get_ex_data_X509_STORE_CTX_idx = nullptr;
inline decltype(&::SSL_SESSION_get_id) SSL_SESSION_get_id = nullptr;
inline decltype(&::SSL_SESSION_get0_id_context) SSL_SESSION_get0_id_context = nullptr;
inline decltype(&::SSL_CTX_set_options) SSL_CTX_set_options = nullptr;
inline decltype(&::SSL_CTX_ctrl) SSL_CTX_ctrl = nullptr;
inline decltype(&::SSL_ctrl) SSL_ctrl = nullptr;

// Slots of the crypto library.
inline decltype(&::X509_NAME_oneline) X509_NAME_oneline = nullptr;
inline decltype(&::X509_NAME_hash_ex) X509_NAME_hash_ex = nullptr;  // optional
inline decltype(&::X509_set_issuer_name) X509_set_issuer_name = nullptr;
inline decltype(&::X509_get_issuer_name) X509_get_issuer_name = nullptr;
inline decltype(&::X509_set_subject_name) X509_set_subject_name = nullptr;
inline decltype(&::X509_get_subject_name) X509_get_subject_name = nullptr;
inline decltype(&::X509_digest) X509_digest = nullptr;  // optional
inline decltype(&::EVP_md5) EVP_md5 = nullptr;          // optional
inline decltype(&::X509_free) X509_free = nullptr;
inline decltype(&::X509_get0_notBefore) X509_get0_notBefore = nullptr;
inline decltype(&::X509_get0_notAfter) X509_get0_notAfter = nullptr;
inline decltype(&::X509_STORE_CTX_get_error) X509_STORE_CTX_get_error = nullptr;
inline decltype(&::X509_STORE_CTX_set_error) X509_STORE_CTX_set_error = nullptr;
inline decltype(&::X509_STORE_CTX_get_error_depth) X509_STORE_CTX_get_error_depth = nullptr;
inline decltype(&::X509_STORE_CTX_get_current_cert) X509_STORE_CTX_get_current_cert = nullptr;
inline decltype(&::X509_STORE_CTX_get_ex_data) X509_STORE_CTX_get_ex_data = nullptr;
inline decltype(&::ERR_get_error) ERR_get_error = nullptr;
inline decltype(&::ERR_peek_error) ERR_peek_error = nullptr;
inline decltype(&::ERR_clear_error) ERR_clear_error = nullptr;
inline decltype(&::ERR_error_string_n) ERR_error_string_n = nullptr;
inline decltype(&::ERR_lib_error_string) ERR_lib_error_string = nullptr;
inline decltype(&::ERR_reason_error_string) ERR_reason_error_string = nullptr;
inline decltype(&::OpenSSL_version_num) OpenSSL_version_num = nullptr;  // the old SSLeay
inline decltype(&::OpenSSL_version) OpenSSL_version = nullptr;          // the old SSLeay_version

// Slots of the crypto library that only the certificate maker needs (a key pair, a CA and a server
// certificate signed by it, PEM texts): optional, so that serving TLS never depends on them.
inline decltype(&::EVP_PKEY_CTX_new_from_name) EVP_PKEY_CTX_new_from_name = nullptr;
inline decltype(&::EVP_PKEY_CTX_free) EVP_PKEY_CTX_free = nullptr;
inline decltype(&::EVP_PKEY_keygen_init) EVP_PKEY_keygen_init = nullptr;
inline decltype(&::EVP_PKEY_CTX_set_group_name) EVP_PKEY_CTX_set_group_name = nullptr;
inline decltype(&::EVP_PKEY_generate) EVP_PKEY_generate = nullptr;
inline decltype(&::EVP_PKEY_free) EVP_PKEY_free = nullptr;
inline decltype(&::EVP_sha256) EVP_sha256 = nullptr;
inline decltype(&::X509_new) X509_new = nullptr;
inline decltype(&::X509_set_version) X509_set_version = nullptr;
inline decltype(&::X509_get_serialNumber) X509_get_serialNumber = nullptr;
inline decltype(&::X509_getm_notBefore) X509_getm_notBefore = nullptr;
inline decltype(&::X509_getm_notAfter) X509_getm_notAfter = nullptr;
inline decltype(&::X509_time_adj_ex) X509_time_adj_ex = nullptr;
inline decltype(&::X509_set_pubkey) X509_set_pubkey = nullptr;
inline decltype(&::X509_add_ext) X509_add_ext = nullptr;
inline decltype(&::X509_sign) X509_sign = nullptr;
inline decltype(&::X509_NAME_new) X509_NAME_new = nullptr;
inline decltype(&::X509_NAME_free) X509_NAME_free = nullptr;
inline decltype(&::X509_NAME_add_entry_by_txt) X509_NAME_add_entry_by_txt = nullptr;
inline decltype(&::X509V3_set_ctx) X509V3_set_ctx = nullptr;
inline decltype(&::X509V3_EXT_nconf_nid) X509V3_EXT_nconf_nid = nullptr;
inline decltype(&::X509_EXTENSION_free) X509_EXTENSION_free = nullptr;
inline decltype(&::ASN1_TIME_to_tm) ASN1_TIME_to_tm = nullptr;
inline decltype(&::BN_bin2bn) BN_bin2bn = nullptr;
inline decltype(&::BN_free) BN_free = nullptr;
inline decltype(&::BN_to_ASN1_INTEGER) BN_to_ASN1_INTEGER = nullptr;
inline decltype(&::BIO_s_mem) BIO_s_mem = nullptr;
inline decltype(&::BIO_new) BIO_new = nullptr;
inline decltype(&::BIO_free) BIO_free = nullptr;
inline decltype(&::BIO_ctrl) BIO_ctrl = nullptr;
inline decltype(&::PEM_write_bio_X509) PEM_write_bio_X509 = nullptr;
inline decltype(&::PEM_write_bio_PrivateKey) PEM_write_bio_PrivateKey = nullptr;

/// The SSL connection a certificate-store context belongs to (the old X509_STORE_CTX_get_app_data).
inline SSL* StoreCtxSSL(X509_STORE_CTX* store) {
  return static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
}

}  // namespace httpserver::ossl

namespace httpserver {

/// Loads both libraries (crypto first) and binds every slot; true when every required function is bound.
/// While the SSL library cannot be loaded each call tries again; once it is loaded the outcome is fixed
/// until the libraries are unloaded. Thread-safe.
bool LoadOpenSSLLibraries();

/// LoadOpenSSLLibraries, then the one-time library initialisation and the lock table; true when both
/// succeeded. Called by the SSL context's construction only.
bool InitOpenSSL();

/// Releases the lock table and unloads both libraries. Runs once at program exit.
void ReleaseOpenSSL();

/// Releases both libraries and empties every slot; releasing what is not loaded does nothing.
void UnloadOpenSSLLibraries();

/// Locking callback for OpenSSL's lock table: bit 0 of `mode` set acquires lock `n`, clear releases it.
/// OpenSSL 3 locks itself and never calls it. Runs on any connection thread.
void OpenSSLLockCallback(int mode, int n, const char* file, int line);

/// The calling thread's operating-system id, for OpenSSL's thread identification.
std::uint32_t OpenSSLThreadIdCallback();

/// Number of locks in the lock table (0 before the first InitOpenSSL).
std::size_t OpenSSLLockCount();

/// Serialises the status-information callback across all connections.
std::recursive_mutex& OpenSSLStatusInfoLock();
/// Serialises the key-password callback across all connections.
std::recursive_mutex& OpenSSLKeyPasswordLock();
/// Serialises the peer-verify callback across all connections.
std::recursive_mutex& OpenSSLPeerVerifyLock();

/// File names tried in order for each library. Defaults: libcrypto.so.3 then libcrypto.so, libssl.so.3
/// then libssl.so. Takes effect at the next load attempt of a library that is not loaded.
void SetOpenSSLLibraryNames(std::vector<std::string> cryptoNames, std::vector<std::string> sslNames);

/// Functions that the last binding did not find (required and optional), by their OpenSSL 3 names.
std::vector<std::string> OpenSSLMissingFunctions();

/// The file of the loaded crypto library (such as /usr/lib/x86_64-linux-gnu/libcrypto.so.3); empty
/// when it is not loaded.
std::string OpenSSLCryptoLibraryPath();

/// Debug channel of the binding: one line per library that failed to load and per missing function.
/// Empty means no output. Set it before the first load; it runs on the loading thread.
extern std::function<void(const std::string&)> OnOpenSSLDebug;

}  // namespace httpserver
