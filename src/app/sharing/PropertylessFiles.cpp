#include "app/sharing/PropertylessFiles.h"

#include <ctime>

namespace httpserver {

namespace {

constexpr std::size_t kFirstSlots = 1024;
constexpr std::size_t kMostSlots = TPropertylessFiles::kMostRemembered / 3 * 4;
static_assert((kMostSlots & (kMostSlots - 1)) == 0, "the table's size is a power of two");
// Older than this, a change time can no longer be shared by a later change on any file system that
// keeps times to the second or finer (FAT's two seconds included).
constexpr std::int64_t kSettledNanoseconds = 3'000'000'000;

std::uint64_t Mix(std::uint64_t value) {
  value ^= value >> 33;
  value *= 0xff51afd7ed558ccdULL;
  value ^= value >> 33;
  return value;
}

}  // namespace

TPropertylessFiles::TKey TPropertylessFiles::KeyOf(const struct stat& info) {
  return {static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
          static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1'000'000'000 + info.st_ctim.tv_nsec};
}

std::size_t TPropertylessFiles::SlotOf(const TKey& key) const {
  const std::size_t mask = slots_.size() - 1;
  std::size_t slot = Mix(key.Inode ^ Mix(key.Device ^ Mix(static_cast<std::uint64_t>(key.Changed)))) & mask;
  while (slots_[slot].Changed != 0 && !(slots_[slot] == key)) slot = (slot + 1) & mask;
  return slot;
}

bool TPropertylessFiles::Known(const struct stat& info) const {
  const TKey key = KeyOf(info);
  if (key.Changed == 0) return false;
  const std::lock_guard<std::mutex> lock(mutex_);
  return !slots_.empty() && slots_[SlotOf(key)] == key;
}

void TPropertylessFiles::Remember(const struct stat& info) {
  const TKey key = KeyOf(info);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const std::int64_t nowNanoseconds = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
  if (key.Changed <= 0 || nowNanoseconds - key.Changed < kSettledNanoseconds) return;
  const std::lock_guard<std::mutex> lock(mutex_);
  if ((used_ + 1) * 4 > slots_.size() * 3) Grow();
  TKey& slot = slots_[SlotOf(key)];
  if (slot.Changed == 0) ++used_;
  slot = key;
}

void TPropertylessFiles::Grow() {
  if (slots_.size() >= kMostSlots) {
    // Full: start again rather than track ages; a folder's next PROPFIND fills it anew.
    slots_.assign(slots_.size(), TKey{});
    used_ = 0;
    return;
  }
  std::vector<TKey> old = std::move(slots_);
  slots_.assign(old.empty() ? kFirstSlots : old.size() * 2, TKey{});
  for (const TKey& key : old) {
    if (key.Changed != 0) slots_[SlotOf(key)] = key;
  }
}

}  // namespace httpserver
