// Component base of the connection server: initialisation, destruction notices, status texts and
// the begin/work/end progress notifications of reads and writes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace httpserver {

/// What a destruction notice reports.
enum class TOperation { opInsert, opRemove };

/// Base of every component: a name and the destruction-notice links.
///
/// Initialisation: each class sets its defaults in its own constructor (member initialisers or the
/// constructor body), which C++ runs after the base class's constructor. That is the initialisation
/// step; there is no separate virtual "initialise" call, because a virtual call made from a base
/// constructor would not reach the derived class.
///
/// Ownership is expressed with std::unique_ptr by whoever makes a component; there is no owner
/// that frees its components.
///
/// The socket layer of Linux needs no start or stop, so components hold no use of it.
///
/// Destruction notices: `a.FreeNotification(b)` makes `b.Notification(a, opRemove)` run while `a`
/// is destroyed, so that `b` can forget its pointer to `a`. Links are kept under one process-wide
/// lock, so components may be made and destroyed on any thread. A class that overrides
/// `Notification` calls `DetachFreeNotifications()` first thing in its destructor, so that no notice
/// reaches it while its members are being destroyed.
class TIdBaseComponent {
 public:
  TIdBaseComponent() = default;
  TIdBaseComponent(const TIdBaseComponent&) = delete;
  TIdBaseComponent& operator=(const TIdBaseComponent&) = delete;
  /// Sends the destruction notices to every watcher and unlinks this component everywhere.
  virtual ~TIdBaseComponent();

  const std::string& Name() const { return name_; }
  void SetName(std::string name) { name_ = std::move(name); }

  /// `watcher` is told (Notification with opRemove) when this component is destroyed.
  void FreeNotification(TIdBaseComponent& watcher);
  /// Cancels an earlier FreeNotification for `watcher`; nothing if there was none.
  void RemoveFreeNotification(TIdBaseComponent& watcher);

 protected:
  /// Runs while `component`, which this component watches, is destroyed; the base does nothing.
  /// Only compare the pointer: `component` is already partly destroyed.
  virtual void Notification(TIdBaseComponent& component, TOperation operation);
  /// Stops every notice to this component (its own watchers are still told of its destruction).
  void DetachFreeNotifications();

 private:
  std::string name_;
  std::vector<TIdBaseComponent*> watchers_;  // told when this component is destroyed
  std::vector<TIdBaseComponent*> watching_;  // components whose destruction this one is told of
};

/// Kinds of status notification.
enum class TIdStatus {
  hsResolving,
  hsConnecting,
  hsConnected,
  hsDisconnecting,
  hsDisconnected,
  hsStatusText,
  ftpTransfer,
  ftpReady,
  ftpAborted,
};

/// The printf-style text of a status kind ("Resolving hostname %s.", "Connected.", ...).
const char* StatusText(TIdStatus status);

/// Direction of a work notification.
enum class TWorkMode { wmRead, wmWrite };

class TIdComponent;

/// Status notification: sender, kind and formatted text.
using TIdStatusEvent =
    std::function<void(TIdComponent& sender, TIdStatus status, const std::string& statusText)>;
/// Start of an outermost read or write; `workCountMax` is the expected byte count (0 = unknown).
using TWorkBeginEvent = std::function<void(TIdComponent& sender, TWorkMode mode, std::int64_t workCountMax)>;
/// Progress: `workCount` is the running total since the outermost begin.
using TWorkEvent = std::function<void(TIdComponent& sender, TWorkMode mode, std::int64_t workCount)>;
/// End of the outermost read or write.
using TWorkEndEvent = std::function<void(TIdComponent& sender, TWorkMode mode)>;

/// Component with status notifications and nested work notifications.
/// Notifications run on the thread that causes them; the counters are not locked.
class TIdComponent : public TIdBaseComponent {
 public:
  TIdComponent() = default;
  ~TIdComponent() override = default;

  /// Fired by RaiseStatus; runs on the thread that raised the status.
  TIdStatusEvent OnStatus;
  /// Work events, fired by the base work notifications when nothing is forwarded. The connection
  /// class publishes them; the counts are 64-bit so that large files report correctly.
  TWorkBeginEvent OnWorkBegin;
  TWorkEvent OnWork;
  TWorkEndEvent OnWorkEnd;

  /// Formats the kind's text with `argument` and fires OnStatus if assigned. Without an argument
  /// the text is formatted with one empty text.
  void RaiseStatus(TIdStatus status, std::string_view argument = {});

  /// Starts a (possibly nested) read or write of `countMax` expected bytes.
  virtual void BeginWork(TWorkMode mode, std::int64_t countMax = 0);
  /// Reports `count` more bytes done inside a begin/end pair.
  virtual void DoWork(TWorkMode mode, std::int64_t count);
  /// Ends the read or write started by the matching BeginWork.
  virtual void EndWork(TWorkMode mode);

  /// The component that receives this one's work notifications instead, or none.
  TIdComponent* WorkForwardTo() const { return workForwardTo_; }
  void SetWorkForwardTo(TIdComponent* target) { workForwardTo_ = target; }

  /// Nesting level, running count and expected count of one mode (for inspection).
  int WorkLevel(TWorkMode mode) const { return work_[Index(mode)].level; }
  std::int64_t WorkCount(TWorkMode mode) const { return work_[Index(mode)].count; }
  std::int64_t WorkCountMax(TWorkMode mode) const { return work_[Index(mode)].countMax; }

 private:
  struct WorkState {
    int level = 0;
    std::int64_t count = 0;
    std::int64_t countMax = 0;
  };
  static constexpr int Index(TWorkMode mode) { return mode == TWorkMode::wmRead ? 0 : 1; }

  WorkState work_[2];
  TIdComponent* workForwardTo_ = nullptr;
};

}  // namespace httpserver
