/*
 * Upload threads add to one running total under a lock, and Take turns that total into a single
 * line of text and starts again from zero. No timer runs here: arrivals within the interval wait
 * for the first Take after it has passed.
 */
#include "app/ArrivalNotices.h"

#include "app/ConnectionTable.h"

namespace httpserver {

TArrivalNotices::TArrivalNotices(std::chrono::milliseconds interval) : interval_(interval) {}

void TArrivalNotices::Add(const std::string& name, std::int64_t size, const std::string& peer) {
  const auto slash = name.rfind('/');
  std::lock_guard<std::mutex> guard(lock_);
  ++count_;
  bytes_ += size;
  lastName_ = slash == std::string::npos ? name : name.substr(slash + 1);
  lastPeer_ = peer;
}

std::optional<std::string> TArrivalNotices::Take(std::chrono::steady_clock::time_point now) {
  std::lock_guard<std::mutex> guard(lock_);
  // Before the first notice lastShown_ is unset, so the first arrival is shown without waiting.
  if (count_ == 0 || (lastShown_ && now - *lastShown_ < interval_)) return std::nullopt;
  const std::string from = lastPeer_.empty() ? std::string() : " from " + lastPeer_;
  std::string text = count_ == 1 ? "Received " + lastName_ + ", " + ByteCountText(bytes_) +
                                       (from.empty() ? std::string() : "," + from)
                                 : "Received " + std::to_string(count_) + " files, " + ByteCountText(bytes_) +
                                       ", the last " + lastName_ + from;
  count_ = 0;
  bytes_ = 0;
  lastShown_ = now;
  return text;
}

}  // namespace httpserver
