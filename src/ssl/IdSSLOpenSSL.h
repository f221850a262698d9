// TLS transport over OpenSSL: options, the SSL context with its callbacks, the per-connection SSL socket
// and the certificate and cipher views.
#pragma once

#include "core/IdException.h"
#include "core/IdGlobal.h"
#include "core/IdSSL.h"
#include "ssl/IdSSLOpenSSLHeaders.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

namespace httpserver {

// Errors of the transport; each class is raised with its fixed message below.
HTTPSERVER_DECLARE_EXCEPTION(EIdOpenSSLError, EIdException);
HTTPSERVER_DECLARE_EXCEPTION(EIdOpenSSLLoadError, EIdOpenSSLError);
HTTPSERVER_DECLARE_EXCEPTION(EIdOSSLCouldNotLoadSSLLibrary, EIdOpenSSLLoadError);
HTTPSERVER_DECLARE_EXCEPTION(EIdOSSLLoadingRootCertError, EIdOpenSSLLoadError);
HTTPSERVER_DECLARE_EXCEPTION(EIdOSSLLoadingCertError, EIdOpenSSLLoadError);
HTTPSERVER_DECLARE_EXCEPTION(EIdOSSLLoadingKeyError, EIdOpenSSLLoadError);
HTTPSERVER_DECLARE_EXCEPTION(EIdOSSLModeNotSet, EIdOpenSSLError);
HTTPSERVER_DECLARE_EXCEPTION(EIdOSSLGetMethodError, EIdOpenSSLError);
HTTPSERVER_DECLARE_EXCEPTION(EIdOSSLCreatingContextError, EIdOpenSSLError);
HTTPSERVER_DECLARE_EXCEPTION(EIdOSSLSettingCipherError, EIdOpenSSLError);
HTTPSERVER_DECLARE_EXCEPTION(EIdOSSLDataBindingError, EIdOpenSSLError);
HTTPSERVER_DECLARE_EXCEPTION(EIdOSSLAcceptError, EIdOpenSSLError);
HTTPSERVER_DECLARE_EXCEPTION(EIdOSSLConnectError, EIdOpenSSLError);

inline constexpr const char* RSSSLCouldNotLoadSSLLibrary = "Could not load SSL library.";
inline constexpr const char* RSSSLLoadingRootCertError = "Could not load root certificate.";
inline constexpr const char* RSSSLLoadingCertError = "Could not load certificate.";
inline constexpr const char* RSSSLLoadingKeyError = "Could not load key, check password.";
inline constexpr const char* RSSSLModeNotSet = "Mode has not been set.";
inline constexpr const char* RSSSLGetMethodError = "Error geting SSL method.";
inline constexpr const char* RSSSLCreatingContextError = "Error creating SSL context.";
inline constexpr const char* RSSSLSettingCipherError = "SetCipher failed.";
inline constexpr const char* RSSSLDataBindingError = "Error binding data to SSL socket.";
inline constexpr const char* RSSSLAcceptError = "Error accepting connection with SSL.";
inline constexpr const char* RSSSLConnectError = "Error connecting with SSL.";

/// Protocol method family. SSLv2 and SSLv3 do not exist in OpenSSL 3: choosing them fails.
/// sslvSSLv23 is the flexible method, limited to TLS 1.2 and 1.3.
enum TIdSSLVersion : int { sslvSSLv2, sslvSSLv23, sslvSSLv3, sslvTLSv1 };
/// Role of an endpoint.
enum TIdSSLMode : int { sslmUnassigned, sslmClient, sslmServer, sslmBoth };
/// Peer verification flags.
enum TIdSSLVerifyMode : int { sslvrfPeer, sslvrfFailIfNoPeerCert, sslvrfClientOnce };
/// Which kind of OpenSSL context BuildContext makes.
enum TIdSSLCtxKind : int { sslCtxClient, sslCtxServer };

/// A set of TIdSSLVerifyMode values, stored as bits 0, 1 and 2.
class TIdSSLVerifyModeSet {
 public:
  TIdSSLVerifyModeSet() = default;
  TIdSSLVerifyModeSet(std::initializer_list<TIdSSLVerifyMode> modes) {
    for (TIdSSLVerifyMode m : modes) Include(m);
  }
  bool Contains(TIdSSLVerifyMode m) const { return (bits_ >> m) & 1u; }
  void Include(TIdSSLVerifyMode m) { bits_ |= static_cast<std::uint8_t>(1u << m); }
  void Exclude(TIdSSLVerifyMode m) { bits_ &= static_cast<std::uint8_t>(~(1u << m)); }
  bool Empty() const { return bits_ == 0; }
  std::uint8_t Bits() const { return bits_; }
  bool operator==(const TIdSSLVerifyModeSet&) const = default;

 private:
  std::uint8_t bits_ = 0;
};

/// What a TLS endpoint is configured with. Plain values; copying copies all nine.
struct TIdSSLOptions {
  std::string RootCertFile;  ///< PEM file of trusted CA certificates
  std::string CertFile;      ///< PEM certificate file
  std::string KeyFile;       ///< PEM private key file
  TIdSSLVersion Method = sslvSSLv2;
  TIdSSLMode Mode = sslmUnassigned;
  TIdSSLVerifyModeSet VerifyMode;
  std::int32_t VerifyDepth = 0;
  std::string VerifyDirs;
  std::string CipherList;  ///< OpenSSL cipher list; empty means the default list

  /// Copies all nine values of `source`.
  void Assign(const TIdSSLOptions& source) { *this = source; }
};

class TIdX509;
class TIdX509Name;
class TIdSSLContext;
class TIdSSLSocket;

/// Status text of a handshake step. Runs on a connection thread (or the building thread).
using TCallbackEvent = std::function<void(const std::string& Msg)>;
/// Fills in the private key's pass phrase.
using TPasswordEvent = std::function<void(std::string& Password)>;
/// Final verdict on a peer certificate given OpenSSL's preliminary one.
using TVerifyPeerEvent = std::function<bool(TIdX509& Certificate, bool AOk)>;

/// What an SSL context and socket report to: the OpenSSL IO handler (client or server) that made them.
/// The context's callbacks call these operations, each inside its callback lock.
class TIdSSLCallbackTarget {
 public:
  virtual ~TIdSSLCallbackTarget() = default;
  /// Raises OnStatusInfo if a handler is set.
  virtual void ReportStatusInfo(const std::string& Msg) = 0;
  /// Raises OnGetPassword if a handler is set; otherwise leaves Password unchanged.
  virtual void RequestKeyPassword(std::string& Password) = 0;
  /// The result of OnVerifyPeer, or true when no handler is set.
  virtual bool RequestPeerVerdict(TIdX509& Certificate, bool AOk) = 0;
};

/// Deleter of an OpenSSL context through the bound free function.
struct TSSLCtxDeleter {
  void operator()(SSL_CTX* ctx) const {
    if (ctx && ossl::SSL_CTX_free) ossl::SSL_CTX_free(ctx);
  }
};
using TSSLCtxPtr = std::unique_ptr<SSL_CTX, TSSLCtxDeleter>;

/// One OpenSSL context built from copied option values, shared read-only by every connection of its
/// parent. Owned by the IO handler that made it; built on the thread that initialises that handler.
class TIdSSLContext {
 public:
  /// Cipher list used when CipherList is empty: forward-secret AEAD suites only (TLS 1.2; TLS 1.3 suites
  /// are OpenSSL's own defaults).
  static constexpr const char* DefaultCipherList =
      "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
      "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
      "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384";

  /// The first context of the process loads and initialises OpenSSL; raises
  /// EIdOSSLCouldNotLoadSSLLibrary when that fails.
  explicit TIdSSLContext(TIdSSLCallbackTarget* parent = nullptr);
  ~TIdSSLContext();
  TIdSSLContext(const TIdSSLContext&) = delete;
  TIdSSLContext& operator=(const TIdSSLContext&) = delete;

  /// Makes the OpenSSL context from the fields below, replacing any previous one; raises the load,
  /// method, creation and cipher errors.
  void BuildContext(TIdSSLCtxKind kind);
  /// Frees the OpenSSL context, if any.
  void FreeContext();
  /// The OpenSSL method for Method and Mode; raises EIdOSSLModeNotSet or EIdOSSLGetMethodError.
  const SSL_METHOD* ChooseMethod() const;

  /// The OpenSSL context handle; empty until built.
  SSL_CTX* Context() const { return context_.get(); }
  TIdSSLCallbackTarget* Parent() const { return parent_; }

  TIdSSLVersion Method = sslvSSLv2;
  TIdSSLMode Mode = sslmUnassigned;
  std::string RootCertFile;
  std::string CertFile;
  std::string KeyFile;
  std::int32_t VerifyDepth = 0;
  TIdSSLVerifyModeSet VerifyMode;
  std::string VerifyDirs;  ///< carried along; no step uses it
  std::string CipherList;
  bool StatusInfoOn = false;  ///< install the information callback
  bool VerifyOn = false;      ///< install the verify callback
  /// Session id context, given to OpenSSL as its four little-endian bytes.
  std::uint32_t SessionId = 1;

  /// OpenSSL's key pass phrase callback; userdata is the context. Takes the key-password lock.
  static int KeyPasswordCallback(char* buf, int size, int rwflag, void* userdata);
  /// OpenSSL's information callback: one "SSL status" text per call. Takes the status-information lock.
  static void StatusInfoCallback(const SSL* ssl, int where, int ret);
  /// OpenSSL's verify callback: the parent's verdict on the certificate. Takes the peer-verify lock.
  static int PeerVerifyCallback(int ok, X509_STORE_CTX* store);

 private:
  bool LoadRootCert();
  bool LoadCertificate();
  bool LoadPrivateKey();
  void ApplyVerifyMode();

  TIdSSLCallbackTarget* parent_;
  TSSLCtxPtr context_;
};

/// Read-only view of a certificate name; does not own the name, which may be none.
class TIdX509Name {
 public:
  explicit TIdX509Name(X509_NAME* name) : name_(name) {}
  /// The name in OpenSSL's one-line form, at most 2048 characters; empty without a name.
  std::string OneLineText() const;
  /// OpenSSL's hash of the name; 0 without a name or without the hash function.
  std::uint32_t NameHash() const;
  /// The hash as eight upper-case hexadecimal digits.
  std::string NameHashText() const;
  X509_NAME* Name() const { return name_; }

 private:
  X509_NAME* name_;
};

/// Read-only view of a certificate it does not own; owns the two name views it makes on first use.
class TIdX509 {
 public:
  explicit TIdX509(X509* certificate) : certificate_(certificate) {}
  TIdX509Name& SubjectName();
  TIdX509Name& IssuerName();
  /// MD5 digest of the certificate; empty when it cannot be computed.
  TIdBytes Md5Fingerprint() const;
  /// Digest bytes as upper-case hexadecimal pairs joined by ":" (47 characters for MD5).
  std::string Md5FingerprintText() const;
  X509* Certificate() const { return certificate_; }
  /// Place of the certificate in the chain under verification: 0 for the peer's own certificate,
  /// 1 for its issuer, and so on. Set by the verify callback; 0 elsewhere.
  int ChainDepth() const { return chainDepth_; }
  void SetChainDepth(int depth) { chainDepth_ = depth; }

 private:
  X509* certificate_;
  int chainDepth_ = 0;
  std::unique_ptr<TIdX509Name> subjectName_;
  std::unique_ptr<TIdX509Name> issuerName_;
};

/// View of the cipher a connection negotiated; refers to its TIdSSLSocket.
class TIdSSLCipher {
 public:
  explicit TIdSSLCipher(TIdSSLSocket& socket) : socket_(socket) {}
  std::string CipherName() const;
  /// OpenSSL's one-line description, ending with a line break.
  std::string CipherDescription() const;
  /// Algorithm bits of the cipher.
  int CipherBits() const;
  std::string CipherVersion() const;

 private:
  const SSL_CIPHER* Current() const;
  TIdSSLSocket& socket_;
};

/// Deleter of an OpenSSL connection through the bound free function.
struct TSSLDeleter {
  void operator()(SSL* ssl) const {
    if (ssl && ossl::SSL_free) ossl::SSL_free(ssl);
  }
};
using TSSLPtr = std::unique_ptr<SSL, TSSLDeleter>;

/// Waits until the socket can do what a TLS call asked for (`SSL_ERROR_WANT_READ` or
/// `SSL_ERROR_WANT_WRITE`) on a non-blocking socket; false when it did not become ready in time.
using TTlsWait = std::function<bool(int sslError)>;

/// One OpenSSL connection over a connected socket; owned by the SSL IO handler that holds it. Used on
/// that connection's thread only. The OpenSSL connection carries this object as its application data.
class TIdSSLSocket {
 public:
  explicit TIdSSLSocket(TIdSSLCallbackTarget* parent) : parent_(parent) {}
  /// Sends the closing alert (if a connection exists) and frees the connection.
  ~TIdSSLSocket();
  TIdSSLSocket(const TIdSSLSocket&) = delete;
  TIdSSLSocket& operator=(const TIdSSLSocket&) = delete;

  /// Server handshake over `handle` with `context`; raises EIdOSSLDataBindingError or EIdOSSLAcceptError.
  /// With `wait` (for a non-blocking socket) every want-read or want-write waits through it and a
  /// wait that fails ends the handshake with the error.
  void AcceptHandshake(int handle, TIdSSLContext& context, const TTlsWait& wait = {});
  /// Client handshake; raises EIdOSSLDataBindingError or EIdOSSLConnectError. `wait` as above.
  void ConnectHandshake(int handle, TIdSSLContext& context, const TTlsWait& wait = {});
  /// SSL_read into `buffer` (non-empty); OpenSSL's result (-1 without a connection). Without `wait`
  /// a want-read or want-write is retried once; with it, waited for until `wait` fails, which
  /// leaves the want in LastError.
  int TlsReceive(std::span<std::uint8_t> buffer, const TTlsWait& wait = {});
  /// SSL_write of `buffer` (non-empty); OpenSSL's result (-1 without a connection). `wait` as above.
  int TlsSend(std::span<const std::uint8_t> buffer, const TTlsWait& wait = {});
  /// OpenSSL's error class for the last TLS call's result, and the errno that came with it.
  int LastError() const { return lastError_; }
  int LastErrno() const { return lastErrno_; }
  /// Bytes OpenSSL holds (decrypted, or read ahead and not yet processed) that a socket wait would
  /// not see.
  bool HasPending() const;
  /// The cipher view, made on first use once there is a connection; none before.
  TIdSSLCipher* CurrentCipher();

  SSL* Connection() const { return ssl_.get(); }
  TIdSSLContext* Context() const { return context_; }
  TIdSSLCallbackTarget* Parent() const { return parent_; }

  /// The text reported after a handshake: name, description, bits and version of the cipher.
  std::string CipherText();

 private:
  /// Makes the connection and binds it; false when OpenSSL made no connection object.
  bool Prepare(int handle, TIdSSLContext& context);
  /// Runs one SSL_read, SSL_write or handshake step (again after each want-read/want-write, see
  /// TlsReceive) and keeps its error class.
  template <class Op>
  int RunIO(Op op, const TTlsWait& wait);

  TIdSSLCallbackTarget* parent_;
  TIdSSLContext* context_ = nullptr;
  TSSLPtr ssl_;
  std::unique_ptr<TIdSSLCipher> cipher_;
  int lastError_ = SSL_ERROR_NONE;
  int lastErrno_ = 0;
};

class TIdSSLIOHandlerSocketOpenSSL;
/// Raised on the connecting thread before an outbound TLS handshake.
using TIOHandlerNotify = std::function<void(TIdSSLIOHandlerSocketOpenSSL& sender)>;

/// The IO handler of one TLS-capable connection. Made in pass-through mode, where bytes go to the socket
/// unchanged; switching pass-through off runs the handshake (server side: accept; otherwise: connect),
/// after which every read and write goes through OpenSSL.
///
/// Owned by the connection that uses it and run on that connection's thread. CloseTransport() may also
/// come from another thread: it shuts the socket down first so that a TLS call in progress returns, and
/// frees the OpenSSL connection only once that call has left it.
class TIdSSLIOHandlerSocketOpenSSL : public TIdSSLIOHandlerSocketBase, public TIdSSLCallbackTarget {
 public:
  TIdSSLIOHandlerSocketOpenSSL();
  /// Frees the TLS connection and, unless server-side, the own context and options.
  ~TIdSSLIOHandlerSocketOpenSSL() override;

  /// The options: the server handler's (shared) for a server-side handler, otherwise the handler's own.
  TIdSSLOptions& SSLOptions() { return *options_; }
  /// The context the handshake uses: the server's for a server-side handler, otherwise an own one made
  /// at StartTls. None before.
  TIdSSLContext* SSLContext() const { return context_; }
  /// True for handlers made by the server handler's AcceptClient or peer factory.
  bool IsServerSide() const { return serverSide_; }
  /// The TLS connection; none before the handshake.
  TIdSSLSocket* SSLSocket() const { return sslSocket_.get(); }

  /// Status texts of this handler's handshakes (outbound side). Runs on the connection's thread.
  TCallbackEvent OnStatusInfo;
  /// Supplies the key pass phrase of an own context.
  TPasswordEvent OnGetPassword;
  /// Verdict on a peer certificate of an own context.
  TVerifyPeerEvent OnVerifyPeer;
  /// Before an outbound TLS handshake.
  TIOHandlerNotify OnBeforeConnect;

  /// Off with a connected socket: runs the handshake (raises "Could not load SSL library." without a
  /// context, or the handshake errors). Setting the current value does nothing.
  void SetPassThrough(bool value) override;
  /// A new handler with a copy of the options and the same three event handlers.
  std::unique_ptr<TIdSSLIOHandlerSocketBase> Clone() override;
  /// Makes an own client context if there is none, then (unless in pass-through) the handshake.
  void StartTls() override;

  void SendRaw(std::span<const std::uint8_t> bytes) override;
  /// Frees the TLS connection (closing alert first), the own context, then closes the socket.
  void CloseTransport() override;
  /// After an outbound accept: StartTls; closes and raises again on failure.
  void FinishAccept() override;

  void ReportStatusInfo(const std::string& Msg) override;
  void RequestKeyPassword(std::string& Password) override;
  bool RequestPeerVerdict(TIdX509& Certificate, bool AOk) override;

  /// The handshake on the connected socket; leaves pass-through off.
  virtual void OpenTlsConnection();

 protected:
  /// Outbound: the socket connect, the before-connect event, then StartTls.
  void ConnectToPeer() override;
  /// Raises OnBeforeConnect.
  virtual void DoBeforeConnect();
  /// Out of pass-through: waits for the socket within `timeout` unless OpenSSL holds decrypted
  /// bytes already, then one TLS read (a record's remaining bytes must come within the same limit).
  /// A TLS failure ends the connection here (kReceiveFailed).
  int ReceiveFromTransport(std::span<std::uint8_t> space, TIdTimeout timeout, bool raiseIfDisconnected) override;
  /// One TLS read into `buffer`, waiting on the socket at most `timeout` for a whole record;
  /// OpenSSL's result (0: closed by the peer; -1 with LastTlsCallTimedOut()).
  virtual int TlsReceive(std::span<std::uint8_t> buffer, TIdTimeout timeout);
  /// One TLS write of `buffer`; each wait for the socket lasts at most SendTimeout (-1 with
  /// LastTlsCallTimedOut() when one passed). OpenSSL's result.
  virtual int TlsSend(std::span<const std::uint8_t> buffer);
  /// The last TLS read or write failed only because the socket did not become ready in time.
  bool LastTlsCallTimedOut();

 private:
  friend class TIdServerIOHandlerSSLOpenSSL;

  /// Makes and builds the own client context from the options if there is none.
  void EnsureClientContext();
  /// Releases the TLS connection, the descriptor it held and (unless server-side) the own context.
  void FreeTls();
  /// Judges a failed TLS read or write: closes the transport and raises (a socket error, or the close).
  void FailTls(bool sending, bool raiseIfDisconnected);
  /// Waits on the TLS connection's socket for what OpenSSL wants, at most `timeout`. Called inside
  /// a TLS call, which holds the descriptor.
  bool WaitTlsReady(int sslError, TIdTimeout timeout);

  bool serverSide_ = false;
  std::unique_ptr<TIdSSLOptions> ownOptions_;
  TIdSSLOptions* options_;
  std::unique_ptr<TIdSSLContext> ownContext_;
  TIdSSLContext* context_ = nullptr;
  std::unique_ptr<TIdSSLSocket> sslSocket_;
  TSocketRef tlsDescriptor_;  // keeps the descriptor number reserved while OpenSSL uses it
  std::mutex tlsLock_;        // held for every TLS call and for freeing the connection
  std::atomic<std::thread::id> tlsOwner_{};
};

/// The server handler that gives every accepted connection a TLS-capable IO handler. Builds one server
/// context at every activation; all connections share it and the options. Owned by the component that
/// holds it; PrepareForListening runs on the activating thread, AcceptClient on accepting threads, and
/// the three event operations on connection threads (one at a time per kind).
class TIdServerIOHandlerSSLOpenSSL : public TIdServerIOHandlerSSLBase, public TIdSSLCallbackTarget {
 public:
  TIdServerIOHandlerSSLOpenSSL();
  ~TIdServerIOHandlerSSLOpenSSL() override;

  /// Owned options; filled before activation.
  TIdSSLOptions& SSLOptions() { return *options_; }
  /// The server context; none before the first PrepareForListening.
  TIdSSLContext* SSLContext() const { return context_.get(); }

  /// "SSL status" texts and the cipher text of every handshake. Runs on connection threads.
  TCallbackEvent OnStatusInfo;
  /// Supplies the key pass phrase while the context is built. Runs on the activating thread.
  TPasswordEvent OnGetPassword;
  /// Verdict on each client certificate examined. Runs on connection threads.
  TVerifyPeerEvent OnVerifyPeer;

  /// Makes and builds a new server context from the options, replacing the previous one; raises the
  /// context errors.
  void PrepareForListening() override;
  /// Waits for a connection on `listening` and returns its handler in pass-through mode, sharing this
  /// handler's options and context; none once `thread` is stopped or the accept failed.
  std::unique_ptr<TIdIOHandler> AcceptClient(TIdSocketHandle& listening, TIdThread& thread,
                                             TIdYarn* yarn) override;

  std::unique_ptr<TIdSSLIOHandlerSocketBase> MakeClientIOHandler() override;
  std::unique_ptr<TIdSSLIOHandlerSocketBase> MakePeerIOHandler() override;
  std::unique_ptr<TIdSSLIOHandlerSocketBase> MakePeerIOHandlerWithoutContext() override;

  void ReportStatusInfo(const std::string& Msg) override;
  void RequestKeyPassword(std::string& Password) override;
  bool RequestPeerVerdict(TIdX509& Certificate, bool AOk) override;

 private:
  /// A handler with a copy of the options in pass-through mode with this handler's password event.
  std::unique_ptr<TIdSSLIOHandlerSocketOpenSSL> MakeHandler();

  std::unique_ptr<TIdSSLOptions> options_;
  std::unique_ptr<TIdSSLContext> context_;
  std::atomic<bool> initialized_{false};
  std::mutex prepareLock_;  // accepting threads that find the handler not yet prepared
};

}  // namespace httpserver
