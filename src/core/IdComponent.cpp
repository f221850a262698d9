#include "core/IdComponent.h"

#include <algorithm>
#include <mutex>

#include "platform/SysUtils.h"

namespace httpserver {

namespace {

// One lock for every destruction-notice link: links join components that live on different
// threads (a handler made on one thread, destroyed on another), and a
// notice must not reach a component whose destruction another thread has finished. Re-entrant so
// that a Notification handler may change links.
std::recursive_mutex& LinkLock() {
  static std::recursive_mutex lock;
  return lock;
}

void Unlink(std::vector<TIdBaseComponent*>& list, TIdBaseComponent* item) {
  list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

}  // namespace

TIdBaseComponent::~TIdBaseComponent() {
  std::lock_guard guard(LinkLock());
  // Take the list first so that a watcher that unlinks itself during its notice does not disturb
  // the iteration.
  std::vector<TIdBaseComponent*> watchers;
  watchers.swap(watchers_);
  for (TIdBaseComponent* watcher : watchers) Unlink(watcher->watching_, this);
  for (TIdBaseComponent* watched : watching_) Unlink(watched->watchers_, this);
  watching_.clear();
  for (TIdBaseComponent* watcher : watchers) watcher->Notification(*this, TOperation::opRemove);
}

void TIdBaseComponent::FreeNotification(TIdBaseComponent& watcher) {
  if (&watcher == this) return;
  std::lock_guard guard(LinkLock());
  if (std::find(watchers_.begin(), watchers_.end(), &watcher) != watchers_.end()) return;
  watchers_.push_back(&watcher);
  watcher.watching_.push_back(this);
}

void TIdBaseComponent::RemoveFreeNotification(TIdBaseComponent& watcher) {
  std::lock_guard guard(LinkLock());
  Unlink(watchers_, &watcher);
  Unlink(watcher.watching_, this);
}

void TIdBaseComponent::Notification(TIdBaseComponent& /*component*/, TOperation /*operation*/) {}

void TIdBaseComponent::DetachFreeNotifications() {
  std::lock_guard guard(LinkLock());
  for (TIdBaseComponent* watched : watching_) Unlink(watched->watchers_, this);
  watching_.clear();
}

const char* StatusText(TIdStatus status) {
  switch (status) {
    case TIdStatus::hsResolving:
      return "Resolving hostname %s.";
    case TIdStatus::hsConnecting:
      return "Connecting to %s.";
    case TIdStatus::hsConnected:
      return "Connected.";
    case TIdStatus::hsDisconnecting:
      return "Disconnecting.";
    case TIdStatus::hsDisconnected:
      return "Disconnected.";
    case TIdStatus::hsStatusText:
    case TIdStatus::ftpTransfer:
    case TIdStatus::ftpReady:
    case TIdStatus::ftpAborted:
      break;
  }
  return "%s";
}

void TIdComponent::RaiseStatus(TIdStatus status, std::string_view argument) {
  if (!OnStatus) return;
  const std::string text = Format(StatusText(status), std::string(argument).c_str());
  OnStatus(*this, status, text);
}

void TIdComponent::BeginWork(TWorkMode mode, std::int64_t countMax) {
  if (workForwardTo_ != nullptr) {
    workForwardTo_->BeginWork(mode, countMax);
    return;
  }
  WorkState& state = work_[Index(mode)];
  if (state.level++ == 0) {
    state.countMax = countMax;
    state.count = 0;
    if (OnWorkBegin) OnWorkBegin(*this, mode, countMax);
  }
}

void TIdComponent::DoWork(TWorkMode mode, std::int64_t count) {
  if (workForwardTo_ != nullptr) {
    workForwardTo_->DoWork(mode, count);
    return;
  }
  WorkState& state = work_[Index(mode)];
  if (state.level < 1) return;
  state.count += count;
  if (OnWork) OnWork(*this, mode, state.count);
}

void TIdComponent::EndWork(TWorkMode mode) {
  if (workForwardTo_ != nullptr) {
    workForwardTo_->EndWork(mode);
    return;
  }
  WorkState& state = work_[Index(mode)];
  if (state.level == 1 && OnWorkEnd) OnWorkEnd(*this, mode);
  // An unmatched end is ignored rather than driving the level negative.
  if (state.level > 0) --state.level;
}

}  // namespace httpserver
