// The TLS-capable IO handler bases, which let the server switch TLS on without knowing which TLS
// implementation is in use, and the process-wide registry of TLS implementations.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/IdIOHandlerStack.h"
#include "core/IdServerIOHandler.h"

namespace httpserver {

/// A socket IO handler that can carry TLS. In pass-through mode (off when made) bytes go to and
/// from the socket unchanged; an implementation starts or stops TLS when the mode is set.
/// Runs on the thread that serves the connection.
class TIdSSLIOHandlerSocketBase : public TIdIOHandlerStack {
 public:
  TIdSSLIOHandlerSocketBase() = default;
  ~TIdSSLIOHandlerSocketBase() override = default;

  bool PassThrough() const { return passThrough_; }
  /// Stores the mode; implementations override it to start or stop TLS.
  virtual void SetPassThrough(bool value);
  /// How long the TLS handshake may wait for the peer at a time (none); the whole handshake ends by
  /// ReadDeadline. Set before pass-through is switched off.
  TIdTimeout HandshakeTimeout() const { return handshakeTimeout_; }
  void SetHandshakeTimeout(TIdTimeout value) { handshakeTimeout_ = value; }
  /// A URI to check against the peer; stored, not used by the server.
  const std::string& URIToCheck() const { return uriToCheck_; }
  virtual void SetURIToCheck(const std::string& value);
  /// A new handler of the same kind and settings, not opened.
  virtual std::unique_ptr<TIdSSLIOHandlerSocketBase> Clone() = 0;
  /// Starts TLS on the open connection.
  virtual void StartTls() = 0;
  /// Straight from the file only in pass-through mode; TLS records need the bytes in memory.
  void WriteFileData(TFileStream& file, std::int64_t size) override;

 protected:
  bool passThrough_ = false;
  TIdTimeout handshakeTimeout_;
  std::string uriToCheck_;
};

/// A server handler that gives its connections TLS-capable handlers. Besides accepting, it makes
/// handlers for connections it does not accept itself; NewClientHandler() makes the first kind.
class TIdServerIOHandlerSSLBase : public TIdServerIOHandler {
 public:
  TIdServerIOHandlerSSLBase() = default;
  ~TIdServerIOHandlerSSLBase() override = default;

  /// MakeClientIOHandler().
  std::unique_ptr<TIdIOHandler> NewClientHandler() override;
  /// True: its connections normally begin with the TLS handshake (the HTTP server takes each one out
  /// of pass-through for it).
  bool HandshakeFirst() const override { return true; }

  /// A handler for an outbound connection.
  virtual std::unique_ptr<TIdSSLIOHandlerSocketBase> MakeClientIOHandler() = 0;
  /// A handler for a peer connection that shares this server handler's TLS context.
  virtual std::unique_ptr<TIdSSLIOHandlerSocketBase> MakePeerIOHandler() = 0;
  /// A handler for a peer connection without a TLS context of its own yet.
  virtual std::unique_ptr<TIdSSLIOHandlerSocketBase> MakePeerIOHandlerWithoutContext() = 0;
};

/// Makes a client or server handler of one TLS implementation.
using TIdSSLIOHandlerSocketBaseClass = std::function<std::unique_ptr<TIdSSLIOHandlerSocketBase>()>;
using TIdServerIOHandlerSSLBaseClass = std::function<std::unique_ptr<TIdServerIOHandlerSSLBase>()>;

/// One registered TLS implementation.
struct TIdSSLRegEntry {
  std::string ProductName;
  std::string Vendor;
  std::string Copyright;
  std::string Description;
  std::string URL;
  TIdSSLIOHandlerSocketBaseClass ClientClass;
  TIdServerIOHandlerSSLBaseClass ServerClass;
};

/// The TLS implementations known to the process. Created on first use with its one entry,
/// "OpenSSL", whose classes the TLS library fills in when it registers them; lives until the
/// process ends. Locked, so it may be used from any thread.
class TIdSSLRegistry {
 public:
  TIdSSLRegistry();
  TIdSSLRegistry(const TIdSSLRegistry&) = delete;
  TIdSSLRegistry& operator=(const TIdSSLRegistry&) = delete;

  /// Adds an implementation, or replaces the entry of the same product name (without regard to case).
  void RegisterSSL(const std::string& productName, const std::string& vendor, const std::string& copyright,
                   const std::string& description, const std::string& url,
                   TIdSSLIOHandlerSocketBaseClass clientClass, TIdServerIOHandlerSSLBaseClass serverClass);
  int Count() const;
  /// A copy of the entry at `index`; raises EListError outside the registry.
  TIdSSLRegEntry Items(int index) const;
  /// A copy of the entry named `productName` (without regard to case); false when there is none.
  bool Find(const std::string& productName, TIdSSLRegEntry& entry) const;

 private:
  mutable std::mutex lock_;
  std::vector<TIdSSLRegEntry> entries_;
};

/// The process-wide registry.
TIdSSLRegistry& GSSLRegistry();

/// Product name of the OpenSSL entry.
inline constexpr const char* IdSSLProductOpenSSL = "OpenSSL";

}  // namespace httpserver
