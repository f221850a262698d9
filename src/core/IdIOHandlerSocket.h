// IO handlers whose transport is a TCP socket binding.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "core/IdIOHandler.h"
#include "core/IdSocketHandle.h"

namespace httpserver {

class TIdIOHandlerSocket;
/// Event around an outbound bind (sender).
using TIdIOHandlerSocketEvent = std::function<void(TIdIOHandlerSocket& sender)>;

/// An IO handler over one socket binding, which it owns (made at the first open). Implements
/// opening, closing and the connected test; the reads and writes come from `TIdIOHandlerStack`.
///
/// Runs on the thread that serves the connection; `ShutdownTransport()` may also be called from
/// another thread, which makes a read, write or wait in progress return or fail.
class TIdIOHandlerSocket : public TIdIOHandler {
 public:
  TIdIOHandlerSocket() = default;
  /// Destroys the binding, which releases its socket.
  ~TIdIOHandlerSocket() override;

  // ---- Outbound settings (the server leaves them alone) -----------------------------------------
  const std::string& BoundIP() const { return boundIP_; }
  void SetBoundIP(std::string ip) { boundIP_ = std::move(ip); }
  int BoundPort() const { return boundPort_; }
  void SetBoundPort(int port) { boundPort_ = port; }
  /// Local port range tried (from the top) when BoundPort is 0; copied into the binding at open.
  int BoundPortMin() const { return boundPortMin_; }
  void SetBoundPortMin(int port) { boundPortMin_ = port; }
  int BoundPortMax() const { return boundPortMax_; }
  void SetBoundPortMax(int port) { boundPortMax_ = port; }
  int DefaultPort() const { return defaultPort_; }
  void SetDefaultPort(int port) { defaultPort_ = port; }
  TIdIPVersion IPVersion() const { return ipVersion_; }
  void SetIPVersion(TIdIPVersion version) { ipVersion_ = version; }
  /// Outbound sockets get the no-delay option when this is false; accepted sockets keep the default.
  bool UseNagle() const { return useNagle_; }
  void SetUseNagle(bool value) { useNagle_ = value; }

  /// Fired on the connecting thread: before the local bind of an outbound connection, after it, and
  /// once its socket has been made.
  TIdIOHandlerSocketEvent OnBeforeBind;
  TIdIOHandlerSocketEvent OnAfterBind;
  TIdIOHandlerSocketEvent OnSocketAllocated;

  /// The binding (none before the first open).
  TIdSocketHandle* Binding() const { return binding_.get(); }

  /// Base step, then a fresh binding (or the old one emptied) with the bound port range; with Host
  /// and Port set, connects to them.
  void OpenTransport() override;
  /// Releases the binding's socket, then the base step.
  void CloseTransport() override;
  /// The base step, then shuts the socket down in both directions, keeping it: the connection's
  /// thread sees the end of the data or a failed send and closes it. Any thread.
  void ShutdownTransport() override;
  /// The binding has a socket and the base answer is yes, or unread input remains.
  bool IsConnected() override;

 protected:
  /// Outbound: makes the socket, sets no-delay from UseNagle and binds it locally when a bound
  /// address or port is set. The connect itself is the subclass's.
  virtual void ConnectToPeer();

 private:
  std::unique_ptr<TIdSocketHandle> binding_;
  std::string boundIP_;
  int boundPort_ = 0;
  int boundPortMin_ = 0;
  int boundPortMax_ = 0;
  int defaultPort_ = 0;
  TIdIPVersion ipVersion_ = ID_DEFAULT_IP_VERSION;
  bool useNagle_ = true;
};

}  // namespace httpserver
