#include "ssl/IdSSLOpenSSL.h"

#include "core/IdServerIOHandlerStack.h"
#include "core/IdStack.h"
#include "core/IdThread.h"
#include "platform/SigPipeGuard.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

namespace httpserver {

namespace {

/// Contexts made so far; the first one initialises OpenSSL. Only grows.
int gContextCount = 0;
std::mutex gContextCountLock;

/// Overwrites a secret before its memory is released.
void Scrub(std::string& secret) {
  volatile char* p = secret.data();
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
  secret.clear();
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// TIdSSLContext

TIdSSLContext::TIdSSLContext(TIdSSLCallbackTarget* parent) : parent_(parent) {
  std::lock_guard guard(gContextCountLock);
  if (gContextCount <= 0) {
    if (!InitOpenSSL()) throw EIdOSSLCouldNotLoadSSLLibrary(RSSSLCouldNotLoadSSLLibrary);
  }
  ++gContextCount;
}

TIdSSLContext::~TIdSSLContext() {
  FreeContext();
}

void TIdSSLContext::FreeContext() {
  context_.reset();
}

const SSL_METHOD* TIdSSLContext::ChooseMethod() const {
  if (Mode == sslmUnassigned) throw EIdOSSLModeNotSet(RSSSLModeNotSet);
  using Fn = decltype(ossl::TLS_method);
  Fn client = nullptr;
  Fn server = nullptr;
  Fn both = nullptr;
  switch (Method) {
    case sslvSSLv23:
      client = ossl::TLS_client_method;
      server = ossl::TLS_server_method;
      both = ossl::TLS_method;
      break;
    case sslvTLSv1:
      client = ossl::TLSv1_client_method;
      server = ossl::TLSv1_server_method;
      both = ossl::TLSv1_method;
      break;
    default:  // SSLv2 and SSLv3 are gone from OpenSSL 3; anything else is no method at all
      break;
  }
  Fn chosen = Mode == sslmClient ? client : Mode == sslmServer ? server : Mode == sslmBoth ? both : nullptr;
  if (!chosen) throw EIdOSSLGetMethodError(RSSSLGetMethodError);
  return chosen();
}

void TIdSSLContext::BuildContext(TIdSSLCtxKind kind) {
  FreeContext();
  if (Mode == sslmUnassigned) Mode = kind == sslCtxServer ? sslmServer : sslmClient;
  const SSL_METHOD* method = ChooseMethod();
  context_.reset(ossl::SSL_CTX_new(method));
  if (!context_) throw EIdOSSLCreatingContextError(RSSSLCreatingContextError);
  SSL_CTX* ctx = context_.get();
  // A peer that closes without the closing alert reads as an ordinary close (0), as plain sockets do.
  ossl::SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  if (Method == sslvSSLv23) {
    // The flexible method negotiates TLS 1.2 or 1.3, nothing older.
    ossl::SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MIN_PROTO_VERSION, TLS1_2_VERSION, nullptr);
    ossl::SSL_CTX_ctrl(ctx, SSL_CTRL_SET_MAX_PROTO_VERSION, TLS1_3_VERSION, nullptr);
  }
  ossl::SSL_CTX_set_default_passwd_cb(ctx, &KeyPasswordCallback);
  ossl::SSL_CTX_set_default_passwd_cb_userdata(ctx, this);
  ossl::SSL_CTX_set_default_verify_paths(ctx);
  if (!RootCertFile.empty() && !LoadRootCert()) throw EIdOSSLLoadingRootCertError(RSSSLLoadingRootCertError);
  if (!CertFile.empty() && !LoadCertificate()) throw EIdOSSLLoadingCertError(RSSSLLoadingCertError);
  if (!KeyFile.empty() && !LoadPrivateKey()) throw EIdOSSLLoadingKeyError(RSSSLLoadingKeyError);
  // The chain sent with the certificate is what the trusted store gives for it, built once here
  // instead of (and verified) again in every handshake. The self-signed root at its end stays out:
  // a peer trusts it only from its own store, so sending it costs both sides for nothing. Without a
  // complete path the chain holds what was found.
  if (!CertFile.empty()) {
    ossl::SSL_CTX_ctrl(
        ctx, SSL_CTRL_BUILD_CERT_CHAIN,
        SSL_BUILD_CHAIN_FLAG_NO_ROOT | SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR | SSL_BUILD_CHAIN_FLAG_CLEAR_ERROR,
        nullptr);
  }
  if (StatusInfoOn) ossl::SSL_CTX_set_info_callback(ctx, &StatusInfoCallback);
  const std::string ciphers = CipherList.empty() ? std::string(DefaultCipherList) : CipherList;
  if (ossl::SSL_CTX_set_cipher_list(ctx, ciphers.c_str()) <= 0) {
    throw EIdOSSLSettingCipherError(RSSSLSettingCipherError);
  }
  // The DHE suites of the default list need a group: the standard one that fits the key's strength.
  ossl::SSL_CTX_ctrl(ctx, SSL_CTRL_SET_DH_AUTO, 1, nullptr);
  if (!VerifyMode.Empty()) ApplyVerifyMode();
  if (kind == sslCtxServer) {
    // Whole socket reads instead of a header and a body read per record: the reads that follow a
    // wait check OpenSSL's own buffer first (HasPending).
    ossl::SSL_CTX_ctrl(ctx, SSL_CTRL_SET_READ_AHEAD, 1, nullptr);
    const unsigned char sid[4] = {
        static_cast<unsigned char>(SessionId), static_cast<unsigned char>(SessionId >> 8),
        static_cast<unsigned char>(SessionId >> 16), static_cast<unsigned char>(SessionId >> 24)};
    ossl::SSL_CTX_set_session_id_context(ctx, sid, sizeof sid);
  }
  if (!RootCertFile.empty()) {
    // The CA names sent to clients that are asked for a certificate; the context takes the list.
    ossl::SSL_CTX_set_client_CA_list(ctx, ossl::SSL_load_client_CA_file(RootCertFile.c_str()));
  }
}

bool TIdSSLContext::LoadRootCert() {
  return ossl::SSL_CTX_load_verify_locations(context_.get(), RootCertFile.c_str(), nullptr) > 0;
}

bool TIdSSLContext::LoadCertificate() {
  return ossl::SSL_CTX_use_certificate_file(context_.get(), CertFile.c_str(), SSL_FILETYPE_PEM) > 0;
}

bool TIdSSLContext::LoadPrivateKey() {
  if (ossl::SSL_CTX_use_PrivateKey_file(context_.get(), KeyFile.c_str(), SSL_FILETYPE_PEM) <= 0) return false;
  return ossl::SSL_CTX_check_private_key(context_.get()) > 0;
}

void TIdSSLContext::ApplyVerifyMode() {
  if (!context_) return;
  int flags = 0;
  if (VerifyMode.Contains(sslvrfPeer)) flags |= SSL_VERIFY_PEER;
  if (VerifyMode.Contains(sslvrfFailIfNoPeerCert)) flags |= SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  if (VerifyMode.Contains(sslvrfClientOnce)) flags |= SSL_VERIFY_CLIENT_ONCE;
  ossl::SSL_CTX_set_verify(context_.get(), flags, VerifyOn ? &PeerVerifyCallback : nullptr);
  ossl::SSL_CTX_set_verify_depth(context_.get(), VerifyDepth);
}

int TIdSSLContext::KeyPasswordCallback(char* buf, int size, int /*rwflag*/, void* userdata) {
  std::lock_guard guard(OpenSSLKeyPasswordLock());
  if (!buf || size <= 0) return 0;
  std::string password;
  try {
    auto* context = static_cast<TIdSSLContext*>(userdata);
    if (context && context->parent_) context->parent_->RequestKeyPassword(password);
  } catch (...) {
    // Nothing may be thrown into OpenSSL: a failing handler supplies no pass phrase.
    Scrub(password);
  }
  const std::size_t n = std::min(password.size(), static_cast<std::size_t>(size - 1));
  std::memcpy(buf, password.data(), n);
  buf[n] = '\0';
  Scrub(password);
  return static_cast<int>(n);
}

void TIdSSLContext::StatusInfoCallback(const SSL* ssl, int /*where*/, int /*ret*/) {
  std::lock_guard guard(OpenSSLStatusInfoLock());
  try {
    auto* socket = static_cast<TIdSSLSocket*>(ossl::SSL_get_ex_data(ssl, 0));
    const char* state = ossl::SSL_state_string_long(ssl);
    // Put together by hand: this runs a dozen times in every handshake.
    std::string message = "SSL status: \"";
    if (state != nullptr) message += state;
    message += '"';
    if (socket && socket->Parent()) socket->Parent()->ReportStatusInfo(message);
  } catch (...) {
    // A failing status handler must not unwind through OpenSSL.
  }
}

namespace {

/// Gives a certificate refused by our own check a verify error, unless OpenSSL found one already:
/// without it the handshake fails with an "internal error" alert instead of "bad certificate".
void RejectCertificate(X509_STORE_CTX* store) noexcept {
  if (store != nullptr && ossl::X509_STORE_CTX_get_error(store) == X509_V_OK) {
    ossl::X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  }
}

}  // namespace

int TIdSSLContext::PeerVerifyCallback(int ok, X509_STORE_CTX* store) {
  std::lock_guard guard(OpenSSLPeerVerifyLock());
  try {
    TIdX509 certificate(ossl::X509_STORE_CTX_get_current_cert(store));
    SSL* ssl = ossl::StoreCtxSSL(store);
    if (!ssl) return ok;
    auto* socket = static_cast<TIdSSLSocket*>(ossl::SSL_get_ex_data(ssl, 0));
    if (!socket || !socket->Context()) {
      RejectCertificate(store);
      return 0;
    }
    const int depth = ossl::X509_STORE_CTX_get_error_depth(store);
    certificate.SetChainDepth(depth);
    const bool aOk = ok > 0 && depth <= socket->Context()->VerifyDepth;
    bool verdict = true;
    if (socket->Parent()) verdict = socket->Parent()->RequestPeerVerdict(certificate, aOk);
    if (!verdict) RejectCertificate(store);
    return verdict ? 1 : 0;
  } catch (...) {
    RejectCertificate(store);
    return 0;  // an internal failure rejects the certificate
  }
}

// ---------------------------------------------------------------------------------------------------------
// Views

std::string TIdX509Name::OneLineText() const {
  if (!name_) return std::string();
  char buffer[2049];
  buffer[0] = '\0';
  if (!ossl::X509_NAME_oneline(name_, buffer, sizeof buffer)) return std::string();
  return std::string(buffer);
}

std::uint32_t TIdX509Name::NameHash() const {
  if (!name_ || !ossl::X509_NAME_hash_ex) return 0;
  return static_cast<std::uint32_t>(ossl::X509_NAME_hash_ex(name_, nullptr, nullptr, nullptr));
}

std::string TIdX509Name::NameHashText() const {
  return Format("%.8X", NameHash());
}

TIdX509Name& TIdX509::SubjectName() {
  if (!subjectName_) {
    subjectName_ =
        std::make_unique<TIdX509Name>(certificate_ ? ossl::X509_get_subject_name(certificate_) : nullptr);
  }
  return *subjectName_;
}

TIdX509Name& TIdX509::IssuerName() {
  if (!issuerName_) {
    issuerName_ =
        std::make_unique<TIdX509Name>(certificate_ ? ossl::X509_get_issuer_name(certificate_) : nullptr);
  }
  return *issuerName_;
}

TIdBytes TIdX509::Md5Fingerprint() const {
  if (!certificate_ || !ossl::X509_digest || !ossl::EVP_md5) return TIdBytes();
  TIdBytes digest(EVP_MAX_MD_SIZE);
  unsigned int length = 0;
  if (ossl::X509_digest(certificate_, ossl::EVP_md5(), digest.data(), &length) <= 0) return TIdBytes();
  digest.resize(std::min<std::size_t>(length, digest.size()));
  return digest;
}

std::string TIdX509::Md5FingerprintText() const {
  std::string text;
  for (std::uint8_t byte : Md5Fingerprint()) {
    if (!text.empty()) text += ':';
    text += Format("%.2X", byte);
  }
  return text;
}

const SSL_CIPHER* TIdSSLCipher::Current() const {
  SSL* ssl = socket_.Connection();
  return ssl ? ossl::SSL_get_current_cipher(ssl) : nullptr;
}

std::string TIdSSLCipher::CipherName() const {
  const SSL_CIPHER* cipher = Current();
  const char* name = cipher ? ossl::SSL_CIPHER_get_name(cipher) : nullptr;
  return name ? std::string(name) : std::string();
}

std::string TIdSSLCipher::CipherDescription() const {
  const SSL_CIPHER* cipher = Current();
  if (!cipher) return std::string();
  char buffer[1024];
  buffer[0] = '\0';
  const char* text = ossl::SSL_CIPHER_description(cipher, buffer, sizeof buffer);
  return text ? std::string(text) : std::string();
}

int TIdSSLCipher::CipherBits() const {
  const SSL_CIPHER* cipher = Current();
  int bits = 0;
  if (cipher) ossl::SSL_CIPHER_get_bits(cipher, &bits);
  return bits;
}

std::string TIdSSLCipher::CipherVersion() const {
  const SSL_CIPHER* cipher = Current();
  const char* version = cipher ? ossl::SSL_CIPHER_get_version(cipher) : nullptr;
  return version ? std::string(version) : std::string();
}

// ---------------------------------------------------------------------------------------------------------
// TIdSSLSocket

TIdSSLSocket::~TIdSSLSocket() {
  cipher_.reset();
  if (ssl_ && ossl::SSL_shutdown) {
    TSigPipeGuard noSigPipe;
    ossl::SSL_shutdown(ssl_.get());
  }
  ssl_.reset();
}

bool TIdSSLSocket::Prepare(int handle, TIdSSLContext& context) {
  cipher_.reset();
  ssl_.reset(ossl::SSL_new(context.Context()));
  if (!ssl_) return false;  // no connection object: no handshake; reads and writes then fail
  if (ossl::SSL_set_ex_data(ssl_.get(), 0, this) <= 0) throw EIdOSSLDataBindingError(RSSSLDataBindingError);
  context_ = &context;
  ossl::SSL_set_fd(ssl_.get(), handle);
  return true;
}

std::string TIdSSLSocket::CipherText() {
  TIdSSLCipher* cipher = CurrentCipher();
  if (!cipher) return std::string();
  return "Cipher: name = " + cipher->CipherName() + "; " + "description = " + cipher->CipherDescription() +
         "; " + "bits = " + std::to_string(cipher->CipherBits()) + "; " +
         "version = " + cipher->CipherVersion() + "; ";
}

void TIdSSLSocket::AcceptHandshake(int handle, TIdSSLContext& context, const TTlsWait& wait) {
  if (!Prepare(handle, context)) return;
  const int result = RunIO([&] { return ossl::SSL_accept(ssl_.get()); }, wait);
  if (result <= 0) throw EIdOSSLAcceptError(RSSSLAcceptError);
  if (parent_) parent_->ReportStatusInfo(CipherText());
}

void TIdSSLSocket::ConnectHandshake(int handle, TIdSSLContext& context, const TTlsWait& wait) {
  if (!Prepare(handle, context)) return;
  const int result = RunIO([&] { return ossl::SSL_connect(ssl_.get()); }, wait);
  if (result <= 0) throw EIdOSSLConnectError(RSSSLConnectError);
  if (parent_) parent_->ReportStatusInfo(CipherText());
}

template <class Op>
int TIdSSLSocket::RunIO(Op op, const TTlsWait& wait) {
  if (!ssl_) {
    lastError_ = SSL_ERROR_SSL;
    lastErrno_ = 0;
    return -1;
  }
  TSigPipeGuard noSigPipe;
  for (int attempt = 0;; ++attempt) {
    ossl::ERR_clear_error();
    errno = 0;
    const int result = op();
    lastErrno_ = errno;
    lastError_ = ossl::SSL_get_error(ssl_.get(), result);
    const bool wants = lastError_ == SSL_ERROR_WANT_READ || lastError_ == SSL_ERROR_WANT_WRITE;
    if (!wants) return result;
    // On a non-blocking socket a record that has not fully arrived (or a full send buffer) is a
    // want: wait on the socket, within the caller's limit, and go on where OpenSSL stopped.
    if (wait ? !wait(lastError_) : attempt > 0) return result;
  }
}

int TIdSSLSocket::TlsReceive(std::span<std::uint8_t> buffer, const TTlsWait& wait) {
  const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT32_MAX));
  return RunIO([&] { return ossl::SSL_read(ssl_.get(), buffer.data(), size); }, wait);
}

int TIdSSLSocket::TlsSend(std::span<const std::uint8_t> buffer, const TTlsWait& wait) {
  const int size = static_cast<int>(std::min<std::size_t>(buffer.size(), INT32_MAX));
  return RunIO([&] { return ossl::SSL_write(ssl_.get(), buffer.data(), size); }, wait);
}

bool TIdSSLSocket::HasPending() const {
  return ssl_ && ossl::SSL_has_pending(ssl_.get()) == 1;
}

TIdSSLCipher* TIdSSLSocket::CurrentCipher() {
  if (!cipher_ && ssl_) cipher_ = std::make_unique<TIdSSLCipher>(*this);
  return cipher_.get();
}

// ---------------------------------------------------------------------------------------------------------
// TIdSSLIOHandlerSocketOpenSSL

namespace {

/// Marks the calling thread as the one inside a TLS call of a handler, for the length of the call.
class TTlsCallScope {
 public:
  TTlsCallScope(std::mutex& lock, std::atomic<std::thread::id>& owner) : guard_(lock), owner_(owner) {
    owner_ = std::this_thread::get_id();
  }
  ~TTlsCallScope() { owner_ = std::thread::id(); }
  TTlsCallScope(const TTlsCallScope&) = delete;
  TTlsCallScope& operator=(const TTlsCallScope&) = delete;

 private:
  std::lock_guard<std::mutex> guard_;
  std::atomic<std::thread::id>& owner_;
};

}  // namespace

TIdSSLIOHandlerSocketOpenSSL::TIdSSLIOHandlerSocketOpenSSL()
    : ownOptions_(std::make_unique<TIdSSLOptions>()), options_(ownOptions_.get()) {}

TIdSSLIOHandlerSocketOpenSSL::~TIdSSLIOHandlerSocketOpenSSL() {
  std::lock_guard guard(tlsLock_);
  FreeTls();
  ownContext_.reset();
}

void TIdSSLIOHandlerSocketOpenSSL::FreeTls() {
  sslSocket_.reset();  // closing alert, then the OpenSSL connection
  tlsDescriptor_.reset();
  if (!serverSide_) {
    ownContext_.reset();
    context_ = nullptr;
  }
}

void TIdSSLIOHandlerSocketOpenSSL::SetPassThrough(bool value) {
  if (value == passThrough_) return;
  if (!value && Binding() != nullptr && Binding()->HasSocket()) {
    if (context_ == nullptr) throw EIdOSSLCouldNotLoadSSLLibrary(RSSSLCouldNotLoadSSLLibrary);
    OpenTlsConnection();
  }
  if (value && Binding() != nullptr) {
    // Plain reads and writes block on the socket again, as they did before TLS.
    if (const TSocketRef descriptor = Binding()->Socket()) SocketSetBlocking(descriptor->Fd());
  }
  passThrough_ = value;
}

void TIdSSLIOHandlerSocketOpenSSL::OpenTlsConnection() {
  {
    TTlsCallScope scope(tlsLock_, tlsOwner_);
    TIdSocketHandle* binding = Binding();
    TSocketRef descriptor = binding != nullptr ? binding->Socket() : nullptr;
    if (descriptor == nullptr) throw EIdClosedSocket(RSStatusDisconnected);
    if (context_ == nullptr) throw EIdOSSLCouldNotLoadSSLLibrary(RSSSLCouldNotLoadSSLLibrary);
    // Every TLS call waits on the socket itself, each wait with its limit: a blocking call inside
    // OpenSSL would wait for a record's missing bytes without any.
    if (!SocketSetNonBlocking(descriptor->Fd())) RaiseLastSocketError();
    // Each wait of the handshake within HandshakeTimeout, and all of them within the read deadline.
    const TTlsWait wait = [this](int sslError) {
      return WaitTlsReady(sslError, ReadLimit(handshakeTimeout_));
    };
    if (serverSide_) {
      if (!sslSocket_) sslSocket_ = std::make_unique<TIdSSLSocket>(this);
      tlsDescriptor_ = descriptor;
      sslSocket_->AcceptHandshake(descriptor->Fd(), *context_, wait);
    } else if (!sslSocket_) {
      sslSocket_ = std::make_unique<TIdSSLSocket>(this);
      tlsDescriptor_ = descriptor;
      sslSocket_->ConnectHandshake(descriptor->Fd(), *context_, wait);
    }
  }
  passThrough_ = false;
}

std::unique_ptr<TIdSSLIOHandlerSocketBase> TIdSSLIOHandlerSocketOpenSSL::Clone() {
  auto clone = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>();
  clone->SSLOptions().Assign(*options_);
  clone->OnStatusInfo = OnStatusInfo;
  clone->OnGetPassword = OnGetPassword;
  clone->OnVerifyPeer = OnVerifyPeer;
  return clone;
}

void TIdSSLIOHandlerSocketOpenSSL::EnsureClientContext() {
  if (context_ != nullptr) return;
  auto context = std::make_unique<TIdSSLContext>(this);
  context->RootCertFile = options_->RootCertFile;
  context->CertFile = options_->CertFile;
  context->KeyFile = options_->KeyFile;
  context->VerifyDepth = options_->VerifyDepth;
  context->VerifyMode = options_->VerifyMode;
  context->VerifyDirs = options_->VerifyDirs;
  context->CipherList = options_->CipherList;
  context->VerifyOn = static_cast<bool>(OnVerifyPeer);
  context->StatusInfoOn = static_cast<bool>(OnStatusInfo);
  context->Method = options_->Method;
  context->Mode = options_->Mode;
  context->BuildContext(sslCtxClient);
  ownContext_ = std::move(context);
  context_ = ownContext_.get();
}

void TIdSSLIOHandlerSocketOpenSSL::StartTls() {
  try {
    EnsureClientContext();
  } catch (const EIdOSSLCouldNotLoadSSLLibrary&) {
    if (!passThrough_) throw;
  }
  if (!passThrough_) OpenTlsConnection();
}

void TIdSSLIOHandlerSocketOpenSSL::ConnectToPeer() {
  TIdIOHandlerStack::ConnectToPeer();
  DoBeforeConnect();
  StartTls();
}

void TIdSSLIOHandlerSocketOpenSSL::DoBeforeConnect() {
  if (OnBeforeConnect) OnBeforeConnect(*this);
}

void TIdSSLIOHandlerSocketOpenSSL::FinishAccept() {
  TIdIOHandlerStack::FinishAccept();
  try {
    StartTls();
  } catch (...) {
    CloseTransport();
    throw;
  }
}

int TIdSSLIOHandlerSocketOpenSSL::TlsReceive(std::span<std::uint8_t> buffer, TIdTimeout timeout) {
  TTlsCallScope scope(tlsLock_, tlsOwner_);
  if (!sslSocket_) return 0;
  // One limit for the whole record, however its bytes come in.
  const TIdDeadline end = TIdDeadline::After(TIdDeadline::Clock::now(), timeout);
  return sslSocket_->TlsReceive(buffer, [&](int sslError) { return WaitTlsReady(sslError, end.Left()); });
}

int TIdSSLIOHandlerSocketOpenSSL::TlsSend(std::span<const std::uint8_t> buffer) {
  TTlsCallScope scope(tlsLock_, tlsOwner_);
  if (!sslSocket_) return 0;
  // Every wait is a stretch without progress: a wait that ends without the socket ready fails the send.
  return sslSocket_->TlsSend(buffer, [this](int sslError) { return WaitTlsReady(sslError, SendTimeout()); });
}

bool TIdSSLIOHandlerSocketOpenSSL::WaitTlsReady(int sslError, TIdTimeout timeout) {
  const TSocketRef descriptor = tlsDescriptor_;
  if (!descriptor) return false;
  const int limit = timeout.PollMilliseconds();
  const int rc = sslError == SSL_ERROR_WANT_WRITE ? SocketWaitWritable(descriptor->Fd(), limit)
                                                  : SocketWaitReadable(descriptor->Fd(), limit);
  return rc > 0;
}

bool TIdSSLIOHandlerSocketOpenSSL::LastTlsCallTimedOut() {
  std::lock_guard guard(tlsLock_);
  if (!sslSocket_) return false;
  const int error = sslSocket_->LastError();
  return error == SSL_ERROR_WANT_READ || error == SSL_ERROR_WANT_WRITE;
}

void TIdSSLIOHandlerSocketOpenSSL::FailTls(bool sending, bool raiseIfDisconnected) {
  int error = SSL_ERROR_SSL;
  int errnoValue = 0;
  {
    std::lock_guard guard(tlsLock_);
    if (sslSocket_) {
      error = sslSocket_->LastError();
      errnoValue = sslSocket_->LastErrno();
    }
  }
  const int code = error == SSL_ERROR_SYSCALL && errnoValue != 0 ? SocketErrorCode(errnoValue) : 0;
  // Shutdown, abort (and for writes, reset) are the expected ways for a connection to end.
  const bool expected = code == 10058 || code == 10053 || (sending && code == 10054);
  SetPeerClosed(true);
  CloseTransport();
  if (code != 0 && (!expected || sending || PendingInput() == nullptr || PendingInput()->Size() == 0)) {
    RaiseSocketError(code);
  }
  // A TLS protocol failure leaves nothing to read or write: it ends the connection like a close.
  DetectPeerClose(raiseIfDisconnected || sending, sending);
}

int TIdSSLIOHandlerSocketOpenSSL::ReceiveFromTransport(std::span<std::uint8_t> space, TIdTimeout timeout,
                                                       bool raiseIfDisconnected) {
  if (passThrough_) return TIdIOHandlerStack::ReceiveFromTransport(space, timeout, raiseIfDisconnected);
  const TIdDeadline end = TIdDeadline::After(TIdDeadline::Clock::now(), timeout);
  bool pending = false;
  {
    std::lock_guard guard(tlsLock_);
    pending = sslSocket_ && sslSocket_->HasPending();
  }
  // Bytes OpenSSL has decrypted already are not seen by a socket wait.
  if (!pending && !WaitReadable(timeout)) return kReceiveTimedOut;
  // A record's first bytes are here; the rest must come within the same limit.
  const int received = TlsReceive(space, end.Left());
  if (received >= 0) return received;
  if (LastTlsCallTimedOut()) return kReceiveTimedOut;
  FailTls(false, raiseIfDisconnected);
  return kReceiveFailed;
}

void TIdSSLIOHandlerSocketOpenSSL::SendRaw(std::span<const std::uint8_t> bytes) {
  if (passThrough_) {
    TIdIOHandlerStack::SendRaw(bytes);
    return;
  }
  TIdBytes scratch;
  const std::span<const std::uint8_t> data = BeginSend(bytes, scratch);
  std::size_t offset = 0;
  while (offset < data.size()) {
    const std::size_t allowed = SendAllowance(data.size() - offset);
    const int sent = TlsSend(data.subspan(offset, allowed));
    SendFinished(allowed, static_cast<std::size_t>(std::max(sent, 0)));
    if (sent < 0 && LastTlsCallTimedOut()) {
      CloseTransport();
      throw EIdSendTimeout(RSSendTimeout);
    }
    if (sent < 0) FailTls(true, true);
    SetPeerClosed(sent == 0);
    DetectPeerClose(true, false);
    if (sent <= 0) throw EIdClosedSocket(RSStatusDisconnected);
    DoWork(TWorkMode::wmWrite, sent);
    offset += static_cast<std::size_t>(sent);
  }
}

void TIdSSLIOHandlerSocketOpenSSL::CloseTransport() {
  if (tlsOwner_.load() == std::this_thread::get_id()) {
    // Called from inside this handler's own TLS call (an event handler): wake it, free later.
    TIdIOHandlerStack::CloseTransport();
    return;
  }
  std::unique_lock lock(tlsLock_, std::try_to_lock);
  if (!lock.owns_lock()) {
    // Another thread is inside a TLS call: shut the socket down so that it returns, then free.
    TIdIOHandlerStack::CloseTransport();
    lock.lock();
    FreeTls();
    return;
  }
  FreeTls();
  lock.unlock();
  TIdIOHandlerStack::CloseTransport();
}

void TIdSSLIOHandlerSocketOpenSSL::ReportStatusInfo(const std::string& Msg) {
  if (OnStatusInfo) OnStatusInfo(Msg);
}

void TIdSSLIOHandlerSocketOpenSSL::RequestKeyPassword(std::string& Password) {
  if (OnGetPassword) OnGetPassword(Password);
}

bool TIdSSLIOHandlerSocketOpenSSL::RequestPeerVerdict(TIdX509& Certificate, bool AOk) {
  return OnVerifyPeer ? OnVerifyPeer(Certificate, AOk) : true;
}

// ---------------------------------------------------------------------------------------------------------
// TIdServerIOHandlerSSLOpenSSL

TIdServerIOHandlerSSLOpenSSL::TIdServerIOHandlerSSLOpenSSL() : options_(std::make_unique<TIdSSLOptions>()) {}

TIdServerIOHandlerSSLOpenSSL::~TIdServerIOHandlerSSLOpenSSL() = default;

void TIdServerIOHandlerSSLOpenSSL::PrepareForListening() {
  context_.reset();
  context_ = std::make_unique<TIdSSLContext>(this);
  const TIdSSLOptions& options = *options_;
  context_->RootCertFile = options.RootCertFile;
  context_->CertFile = options.CertFile;
  context_->KeyFile = options.KeyFile;
  context_->VerifyDepth = options.VerifyDepth;
  context_->VerifyMode = options.VerifyMode;
  context_->VerifyDirs = options.VerifyDirs;
  context_->CipherList = options.CipherList;
  context_->VerifyOn = static_cast<bool>(OnVerifyPeer);
  context_->StatusInfoOn = static_cast<bool>(OnStatusInfo);
  context_->Method = options.Method;
  context_->Mode = options.Mode;
  context_->BuildContext(sslCtxServer);
  initialized_ = true;
}

std::unique_ptr<TIdIOHandler> TIdServerIOHandlerSSLOpenSSL::AcceptClient(TIdSocketHandle& listening,
                                                                         TIdThread& thread,
                                                                         TIdYarn* /*yarn*/) {
  if (!initialized_) {
    std::lock_guard guard(prepareLock_);
    if (!initialized_) PrepareForListening();
  }
  auto handler = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>();
  handler->passThrough_ = true;
  handler->serverSide_ = true;
  handler->OpenTransport();
  if (!AcceptInto(listening, *handler->Binding(), thread)) return nullptr;
  handler->ownOptions_.reset();
  handler->options_ = options_.get();
  handler->sslSocket_ = std::make_unique<TIdSSLSocket>(this);
  handler->context_ = context_.get();
  return handler;
}

std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> TIdServerIOHandlerSSLOpenSSL::MakeHandler() {
  auto handler = std::make_unique<TIdSSLIOHandlerSocketOpenSSL>();
  handler->SSLOptions().Assign(*options_);
  handler->passThrough_ = true;
  handler->OnGetPassword = OnGetPassword;
  return handler;
}

std::unique_ptr<TIdSSLIOHandlerSocketBase> TIdServerIOHandlerSSLOpenSSL::MakeClientIOHandler() {
  return MakeHandler();
}

std::unique_ptr<TIdSSLIOHandlerSocketBase> TIdServerIOHandlerSSLOpenSSL::MakePeerIOHandler() {
  auto handler = MakeHandler();
  handler->SSLOptions().Mode = sslmBoth;
  handler->serverSide_ = true;
  handler->context_ = context_.get();
  return handler;
}

std::unique_ptr<TIdSSLIOHandlerSocketBase> TIdServerIOHandlerSSLOpenSSL::MakePeerIOHandlerWithoutContext() {
  auto handler = MakeHandler();
  handler->SSLOptions().Mode = sslmBoth;
  handler->serverSide_ = true;
  return handler;
}

void TIdServerIOHandlerSSLOpenSSL::ReportStatusInfo(const std::string& Msg) {
  if (OnStatusInfo) OnStatusInfo(Msg);
}

void TIdServerIOHandlerSSLOpenSSL::RequestKeyPassword(std::string& Password) {
  if (OnGetPassword) OnGetPassword(Password);
}

bool TIdServerIOHandlerSSLOpenSSL::RequestPeerVerdict(TIdX509& Certificate, bool AOk) {
  return OnVerifyPeer ? OnVerifyPeer(Certificate, AOk) : true;
}

namespace {
/// Fills the OpenSSL entry of the TLS implementation registry with this library's two classes. Loads
/// nothing: the libraries are loaded by the first context.
const bool gRegistered = [] {
  TIdSSLRegEntry entry;
  GSSLRegistry().Find(IdSSLProductOpenSSL, entry);
  GSSLRegistry().RegisterSSL(
      IdSSLProductOpenSSL, entry.Vendor, entry.Copyright, entry.Description, entry.URL,
      [] {
        return std::unique_ptr<TIdSSLIOHandlerSocketBase>(std::make_unique<TIdSSLIOHandlerSocketOpenSSL>());
      },
      [] {
        return std::unique_ptr<TIdServerIOHandlerSSLBase>(std::make_unique<TIdServerIOHandlerSSLOpenSSL>());
      });
  return true;
}();
}  // namespace

}  // namespace httpserver
