/*
 * Loads the OpenSSL SSL and crypto libraries at run time and fills the typed function pointers in
 * ossl from them. VisitSlots is the single table of names and slots, and both binding and clearing
 * walk it, so they cover the same functions. Handles, file names and the last result sit in one
 * state object under a binding lock, while the callback lock table inside it has its own.
 * InitOpenSSL loads, binds and then initialises the library; before a successful load the slots
 * may be null and must not be called. A static object releases everything at exit.
 */
#include "ssl/IdSSLOpenSSLHeaders.h"

#include <dlfcn.h>
#include <unistd.h>

#include <memory>

namespace httpserver {

std::function<void(const std::string&)> OnOpenSSLDebug;

namespace {

enum class TLib { Crypto, Ssl };
// The flag passed with a slot means "optional", which is why the required value is false.
constexpr bool kRequired = false;
constexpr bool kOptional = true;

// Since OpenSSL 1.1 CRYPTO_num_locks() is the constant 1: the library keeps its own locks.
constexpr int kOpenSSLNumLocks = 1;

/// Calls `visit(library, name, slot, optional)` for every slot, in binding order.
template <class V>
void VisitSlots(V&& visit) {
  using namespace ossl;
  // The directive above makes the bare names below mean the slots: they are looked up as if they
  // were members of httpserver, which is searched before the global scope holding OpenSSL's own
  // prototypes. A new function needs a slot in ossl and one entry here; binding and clearing then
  // both cover it.
  const TLib S = TLib::Ssl;
  visit(S, "SSL_CTX_set_cipher_list", SSL_CTX_set_cipher_list, kRequired);
  visit(S, "SSL_CTX_new", SSL_CTX_new, kRequired);
  visit(S, "SSL_CTX_free", SSL_CTX_free, kRequired);
  visit(S, "SSL_set_fd", SSL_set_fd, kRequired);
  visit(S, "SSL_CTX_use_PrivateKey_file", SSL_CTX_use_PrivateKey_file, kRequired);
  visit(S, "SSL_CTX_use_certificate_file", SSL_CTX_use_certificate_file, kRequired);
  visit(S, "OPENSSL_init_ssl", OPENSSL_init_ssl, kRequired);
  visit(S, "SSL_state_string_long", SSL_state_string_long, kRequired);
  visit(S, "SSL_get1_peer_certificate", SSL_get1_peer_certificate, kRequired);
  visit(S, "SSL_CTX_set_verify", SSL_CTX_set_verify, kRequired);
  visit(S, "SSL_CTX_get_verify_mode", SSL_CTX_get_verify_mode, kRequired);
  visit(S, "SSL_CTX_set_verify_depth", SSL_CTX_set_verify_depth, kRequired);
  visit(S, "SSL_CTX_get_verify_depth", SSL_CTX_get_verify_depth, kRequired);
  visit(S, "SSL_CTX_set_default_passwd_cb", SSL_CTX_set_default_passwd_cb, kRequired);
  visit(S, "SSL_CTX_set_default_passwd_cb_userdata", SSL_CTX_set_default_passwd_cb_userdata, kRequired);
  visit(S, "SSL_CTX_check_private_key", SSL_CTX_check_private_key, kRequired);
  visit(S, "SSL_new", SSL_new, kRequired);
  visit(S, "SSL_free", SSL_free, kRequired);
  visit(S, "SSL_accept", SSL_accept, kRequired);
  visit(S, "SSL_connect", SSL_connect, kRequired);
  visit(S, "SSL_read", SSL_read, kRequired);
  visit(S, "SSL_peek", SSL_peek, kRequired);
  visit(S, "SSL_has_pending", SSL_has_pending, kRequired);
  visit(S, "SSL_write", SSL_write, kRequired);
  visit(S, "SSL_get_error", SSL_get_error, kRequired);
  visit(S, "TLS_method", TLS_method, kRequired);
  visit(S, "TLS_server_method", TLS_server_method, kRequired);
  visit(S, "TLS_client_method", TLS_client_method, kRequired);
  // Binding can succeed without these three, so test the slot for null before calling through it.
  visit(S, "TLSv1_method", TLSv1_method, kOptional);
  visit(S, "TLSv1_server_method", TLSv1_server_method, kOptional);
  visit(S, "TLSv1_client_method", TLSv1_client_method, kOptional);
  visit(S, "SSL_shutdown", SSL_shutdown, kRequired);
  visit(S, "SSL_set_connect_state", SSL_set_connect_state, kRequired);
  visit(S, "SSL_set_accept_state", SSL_set_accept_state, kRequired);
  visit(S, "SSL_set_shutdown", SSL_set_shutdown, kRequired);
  visit(S, "SSL_CTX_load_verify_locations", SSL_CTX_load_verify_locations, kRequired);
  visit(S, "SSL_get_session", SSL_get_session, kRequired);
  visit(S, "SSL_set_ex_data", SSL_set_ex_data, kRequired);
  visit(S, "SSL_get_ex_data", SSL_get_ex_data, kRequired);
  visit(S, "SSL_load_client_CA_file", SSL_load_client_CA_file, kRequired);
  visit(S, "SSL_CTX_set_client_CA_list", SSL_CTX_set_client_CA_list, kRequired);
  visit(S, "SSL_CTX_set_default_verify_paths", SSL_CTX_set_default_verify_paths, kRequired);
  visit(S, "SSL_CTX_set_session_id_context", SSL_CTX_set_session_id_context, kRequired);
  visit(S, "SSL_CIPHER_description", SSL_CIPHER_description, kRequired);
  visit(S, "SSL_get_current_cipher", SSL_get_current_cipher, kRequired);
  visit(S, "SSL_CIPHER_get_name", SSL_CIPHER_get_name, kRequired);
  visit(S, "SSL_CIPHER_get_version", SSL_CIPHER_get_version, kRequired);
  visit(S, "SSL_CIPHER_get_bits", SSL_CIPHER_get_bits, kRequired);
  visit(S, "SSL_CTX_set_info_callback", SSL_CTX_set_info_callback, kRequired);
  visit(S, "SSL_get_ex_data_X509_STORE_CTX_idx", SSL_get_ex_data_X509_STORE_CTX_idx, kRequired);
  visit(S, "SSL_SESSION_get_id", SSL_SESSION_get_id, kRequired);
  visit(S, "SSL_SESSION_get0_id_context", SSL_SESSION_get0_id_context, kRequired);
  visit(S, "SSL_CTX_set_options", SSL_CTX_set_options, kRequired);
  visit(S, "SSL_CTX_ctrl", SSL_CTX_ctrl, kRequired);
  visit(S, "SSL_ctrl", SSL_ctrl, kRequired);

  // dlsym searches the given library and its dependencies. libcrypto does not depend on libssl, so
  // an SSL function filed under C would be reported missing.
  const TLib C = TLib::Crypto;
  visit(C, "X509_NAME_oneline", X509_NAME_oneline, kRequired);
  visit(C, "X509_NAME_hash_ex", X509_NAME_hash_ex, kOptional);
  visit(C, "X509_set_issuer_name", X509_set_issuer_name, kRequired);
  visit(C, "X509_get_issuer_name", X509_get_issuer_name, kRequired);
  visit(C, "X509_set_subject_name", X509_set_subject_name, kRequired);
  visit(C, "X509_get_subject_name", X509_get_subject_name, kRequired);
  visit(C, "X509_digest", X509_digest, kOptional);
  visit(C, "EVP_md5", EVP_md5, kOptional);
  visit(C, "X509_free", X509_free, kRequired);
  visit(C, "X509_get0_notBefore", X509_get0_notBefore, kRequired);
  visit(C, "X509_get0_notAfter", X509_get0_notAfter, kRequired);
  visit(C, "X509_STORE_CTX_get_error", X509_STORE_CTX_get_error, kRequired);
  visit(C, "X509_STORE_CTX_set_error", X509_STORE_CTX_set_error, kRequired);
  visit(C, "X509_STORE_CTX_get_error_depth", X509_STORE_CTX_get_error_depth, kRequired);
  visit(C, "X509_STORE_CTX_get_current_cert", X509_STORE_CTX_get_current_cert, kRequired);
  visit(C, "X509_STORE_CTX_get_ex_data", X509_STORE_CTX_get_ex_data, kRequired);
  visit(C, "ERR_get_error", ERR_get_error, kRequired);
  visit(C, "ERR_peek_error", ERR_peek_error, kRequired);
  visit(C, "ERR_clear_error", ERR_clear_error, kRequired);
  visit(C, "ERR_error_string_n", ERR_error_string_n, kRequired);
  visit(C, "ERR_lib_error_string", ERR_lib_error_string, kRequired);
  visit(C, "ERR_reason_error_string", ERR_reason_error_string, kRequired);
  visit(C, "OpenSSL_version_num", OpenSSL_version_num, kRequired);
  visit(C, "OpenSSL_version", OpenSSL_version, kRequired);

  // Needed only by the certificate maker (--make-cert).
  visit(C, "EVP_PKEY_CTX_new_from_name", EVP_PKEY_CTX_new_from_name, kOptional);
  visit(C, "EVP_PKEY_CTX_free", EVP_PKEY_CTX_free, kOptional);
  visit(C, "EVP_PKEY_keygen_init", EVP_PKEY_keygen_init, kOptional);
  visit(C, "EVP_PKEY_CTX_set_group_name", EVP_PKEY_CTX_set_group_name, kOptional);
  visit(C, "EVP_PKEY_generate", EVP_PKEY_generate, kOptional);
  visit(C, "EVP_PKEY_free", EVP_PKEY_free, kOptional);
  visit(C, "EVP_sha256", EVP_sha256, kOptional);
  visit(C, "X509_new", X509_new, kOptional);
  visit(C, "X509_set_version", X509_set_version, kOptional);
  visit(C, "X509_get_serialNumber", X509_get_serialNumber, kOptional);
  visit(C, "X509_getm_notBefore", X509_getm_notBefore, kOptional);
  visit(C, "X509_getm_notAfter", X509_getm_notAfter, kOptional);
  visit(C, "X509_time_adj_ex", X509_time_adj_ex, kOptional);
  visit(C, "X509_set_pubkey", X509_set_pubkey, kOptional);
  visit(C, "X509_add_ext", X509_add_ext, kOptional);
  visit(C, "X509_sign", X509_sign, kOptional);
  visit(C, "X509_NAME_new", X509_NAME_new, kOptional);
  visit(C, "X509_NAME_free", X509_NAME_free, kOptional);
  visit(C, "X509_NAME_add_entry_by_txt", X509_NAME_add_entry_by_txt, kOptional);
  visit(C, "X509V3_set_ctx", X509V3_set_ctx, kOptional);
  visit(C, "X509V3_EXT_nconf_nid", X509V3_EXT_nconf_nid, kOptional);
  visit(C, "X509_EXTENSION_free", X509_EXTENSION_free, kOptional);
  visit(C, "ASN1_TIME_to_tm", ASN1_TIME_to_tm, kOptional);
  visit(C, "BN_bin2bn", BN_bin2bn, kOptional);
  visit(C, "BN_free", BN_free, kOptional);
  visit(C, "BN_to_ASN1_INTEGER", BN_to_ASN1_INTEGER, kOptional);
  visit(C, "BIO_s_mem", BIO_s_mem, kOptional);
  visit(C, "BIO_new", BIO_new, kOptional);
  visit(C, "BIO_free", BIO_free, kOptional);
  visit(C, "BIO_ctrl", BIO_ctrl, kOptional);
  visit(C, "PEM_write_bio_X509", PEM_write_bio_X509, kOptional);
  visit(C, "PEM_write_bio_PrivateKey", PEM_write_bio_PrivateKey, kOptional);
}

/// The lock table: one mutex per lock number OpenSSL asks for, and the lock over the list itself.
struct TLockTable {
  // Guards the vector only; the mutexes in it are locked and unlocked without this one held.
  std::mutex listLock;
  // Held by pointer because a std::mutex cannot be moved, and so that its address survives growth
  // of the vector.
  std::vector<std::unique_ptr<std::mutex>> locks;
};

/// Everything the binding remembers between calls.
struct TBindingState {
  std::mutex lock;  // loading, binding and unloading
  // The versioned name comes first, since the plain .so name is usually a development link that
  // can be absent or lead to another version.
  std::vector<std::string> cryptoNames{"libcrypto.so.3", "libcrypto.so"};
  std::vector<std::string> sslNames{"libssl.so.3", "libssl.so"};
  void* cryptoHandle = nullptr;
  void* sslHandle = nullptr;
  // Result of the last binding, handed out again while sslHandle is set.
  bool outcome = false;
  // Rewritten by each binding and kept across an unload.
  std::vector<std::string> missing;
  TLockTable lockTable;
};

TBindingState& State() {
  static TBindingState state;
  return state;
}

// LoadLibrary and BindSlots call this with the binding lock held. That mutex is not recursive, so
// the handler must not call functions that take it, such as OpenSSLMissingFunctions.
void Debug(const std::string& line) {
  if (OnOpenSSLDebug) OnOpenSSLDebug(line);
}

/// Tries each name in order; the first that loads wins. Failures go to the debug channel only.
void* LoadLibrary(const std::vector<std::string>& names, const char* what) {
  std::string reasons;
  for (const std::string& name : names) {
    // RTLD_NOW resolves the library's symbols here, so an incomplete library fails at load and not
    // in the middle of a connection. RTLD_LOCAL is enough because the slots are looked up through
    // the handle.
    if (void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL)) return handle;
    // The text must be taken before the next dlopen can replace it. If libcrypto.so.3 fails but
    // libcrypto.so loads, the collected reasons are dropped and nothing is printed.
    const char* error = dlerror();
    reasons += "\n  ";
    reasons += error ? error : name;
  }
  Debug(std::string("OpenSSL: could not load the ") + what + " library:" + reasons);
  return nullptr;
}

void ReleaseLibrary(void*& handle) {
  if (handle) dlclose(handle);
  // Null marks the library as not loaded, so a second release does nothing and the next load opens
  // it again.
  handle = nullptr;
}

/// Binds every slot from the loaded libraries; true when no required function is missing.
bool BindSlots(TBindingState& s) {
  s.missing.clear();
  bool complete = true;
  VisitSlots([&](TLib lib, const char* name, auto& slot, bool optional) {
    void* handle = lib == TLib::Ssl ? s.sslHandle : s.cryptoHandle;
    // The handle is tested first because a null handle means RTLD_DEFAULT on Linux: dlsym would
    // then search whatever the process has already loaded.
    void* symbol = handle ? dlsym(handle, name) : nullptr;
    // Assigned even when the symbol is null, so no pointer from an earlier binding survives. The
    // slot is a reference to its own pointer type, and the cast needs that type without the
    // reference.
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(symbol);
    if (symbol) return;
    s.missing.emplace_back(name);
    // Without EVP_md5 the name is listed but the result stays true; without SSL_new it becomes
    // false.
    if (!optional) complete = false;
    // A library that did not load was reported once already; name the functions only of a loaded one.
    if (handle)
      Debug(std::string("OpenSSL: ") + (optional ? "optional" : "required") + " function " + name +
            " not found");
  });
  return complete;
}

void ClearSlots() {
  VisitSlots([](TLib, const char*, auto& slot, bool) { slot = nullptr; });
}

}  // namespace

bool LoadOpenSSLLibraries() {
  TBindingState& s = State();
  std::lock_guard guard(s.lock);
  // A crypto library kept from an earlier call, where only the SSL library failed, is not opened
  // again.
  if (!s.cryptoHandle) s.cryptoHandle = LoadLibrary(s.cryptoNames, "crypto");
  if (s.sslHandle) return s.outcome;
  s.sslHandle = LoadLibrary(s.sslNames, "SSL");
  // BindSlots stands first so that it runs even without the SSL library: the crypto slots are
  // still bound and the missing list is still refreshed.
  s.outcome = BindSlots(s) && s.sslHandle != nullptr;
  return s.outcome;
}

bool InitOpenSSL() {
  if (!LoadOpenSSLLibraries()) return false;
  // RAND_screen does not exist on this platform: the library seeds itself from the OS.
  ossl::OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  // OPENSSL_init_ssl returns 1 on success and 0 on failure; this second result is the one
  // reported.
  const int initResult = ossl::OPENSSL_init_ssl(0, nullptr);
  // The three callback locks are static objects and exist already. OpenSSL 3 ignores the locking and
  // thread-id callbacks, so nothing is registered; the table is still kept for the callback's sake.
  TLockTable& table = State().lockTable;
  {
    std::lock_guard listGuard(table.listLock);
    for (int i = 0; i < kOpenSSLNumLocks; ++i) table.locks.push_back(std::make_unique<std::mutex>());
  }
  return initResult > 0;
}

void ReleaseOpenSSL() {
  TLockTable& table = State().lockTable;
  {
    // This lock is released before the unload takes the binding lock, so the two are not held
    // together. No mutex in the table may still be locked when it is cleared.
    std::lock_guard listGuard(table.listLock);
    table.locks.clear();
  }
  UnloadOpenSSLLibraries();
}

void UnloadOpenSSLLibraries() {
  TBindingState& s = State();
  std::lock_guard guard(s.lock);
  // Slots are emptied while the libraries are still mapped, so none is left pointing into unmapped
  // code. Callers read slots without a lock, so no thread may be using OpenSSL at this point.
  ClearSlots();
  // Reverse of the load order: libssl depends on libcrypto.
  ReleaseLibrary(s.sslHandle);
  ReleaseLibrary(s.cryptoHandle);
  s.outcome = false;
}

void OpenSSLLockCallback(int mode, int n, const char* /*file*/, int /*line*/) {
  TLockTable& table = State().lockTable;
  std::mutex* lock = nullptr;
  {
    // Held for the lookup only. Waiting for a table lock with it held would block the owner, which
    // needs listLock to find the mutex it has to release.
    std::lock_guard listGuard(table.listLock);
    // With one lock in the table, n = 0 is found, while -1 and 1 leave the pointer null and the
    // call does nothing.
    if (n >= 0 && static_cast<std::size_t>(n) < table.locks.size()) lock = table.locks[n].get();
  }
  if (!lock) return;
  // CRYPTO_LOCK is bit 0 and the other bits are ignored: mode 9 acquires, mode 10 releases.
  if (mode & CRYPTO_LOCK) {
    lock->lock();
  } else {
    lock->unlock();
  }
}

std::uint32_t OpenSSLThreadIdCallback() {
  // Linux thread ids are positive, so the cast loses nothing; an id can be reused after its thread
  // ends.
  return static_cast<std::uint32_t>(gettid());
}

std::size_t OpenSSLLockCount() {
  TLockTable& table = State().lockTable;
  std::lock_guard listGuard(table.listLock);
  return table.locks.size();
}

// Recursive, so a callback already running under the lock can take it again on the same thread.
// Like the two below it is built on first use, and being separate, they do not block one another.
std::recursive_mutex& OpenSSLStatusInfoLock() {
  static std::recursive_mutex lock;
  return lock;
}

std::recursive_mutex& OpenSSLKeyPasswordLock() {
  static std::recursive_mutex lock;
  return lock;
}

std::recursive_mutex& OpenSSLPeerVerifyLock() {
  static std::recursive_mutex lock;
  return lock;
}

// Loads and unloads nothing itself; to replace a loaded library, unload it first. An empty list
// makes the next load of that library fail.
void SetOpenSSLLibraryNames(std::vector<std::string> cryptoNames, std::vector<std::string> sslNames) {
  TBindingState& s = State();
  std::lock_guard guard(s.lock);
  s.cryptoNames = std::move(cryptoNames);
  s.sslNames = std::move(sslNames);
}

std::vector<std::string> OpenSSLMissingFunctions() {
  TBindingState& s = State();
  std::lock_guard guard(s.lock);
  // A copy made under the lock. It is also empty before the first binding, so an empty list alone
  // does not prove that the libraries are loaded.
  return s.missing;
}

std::string OpenSSLCryptoLibraryPath() {
  TBindingState& s = State();
  std::lock_guard guard(s.lock);
  if (!s.cryptoHandle || !ossl::OpenSSL_version) return {};
  Dl_info info{};
  // The library may have been opened by bare name, so the path is found from the address of a
  // function inside it. dladdr returns 0 on failure.
  if (dladdr(reinterpret_cast<void*>(ossl::OpenSSL_version), &info) == 0 || !info.dli_fname) return {};
  // Copied into the string while the lock is still held, since the loader owns this text and an
  // unload may free it.
  return info.dli_fname;
}

namespace {
/// Releases the libraries when the program ends. Constructed at start-up, before any context, so it is
/// destroyed after everything that may still use OpenSSL.
struct TOpenSSLFinalizer {
  // Touching the state here completes its construction before this object's own. Static objects
  // are destroyed in reverse order, so the state still exists when the destructor below uses it.
  TOpenSSLFinalizer() { State(); }
  ~TOpenSSLFinalizer() { ReleaseOpenSSL(); }
} finalizer;
}  // namespace

}  // namespace httpserver
