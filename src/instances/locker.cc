/*
 * Locking finds or creates the key's mutex, unlocking only finds it; mu_ guards just the map and
 * is released before that mutex is waited on, so a busy key doesn't block others.
 */
#include "instances/locker.h"

#include <fmt/format.h>

#include "core/error.h"

namespace cv::instances {

std::shared_mutex& Locker::lockFor(std::string_view key) {
  {
    std::shared_lock read(mu_);
    auto it = locks_.find(key);
    if (it != locks_.end()) return *it->second;
  }
  // The shared lock has ended by here; waiting for exclusive ownership while still holding it
  // would deadlock.
  std::unique_lock write(mu_);
  // Another thread may have created it between the two locks; try_emplace keeps the first.
  auto [it, inserted] = locks_.try_emplace(std::string(key), nullptr);
  if (inserted) it->second = std::make_unique<std::shared_mutex>();
  // The reference stays valid after mu_ is released because entries are never erased.
  return *it->second;
}

std::shared_mutex& Locker::existingLockFor(std::string_view key) {
  std::shared_lock read(mu_);
  auto it = locks_.find(key);
  if (it == locks_.end()) {
    throw ProgrammingError(fmt::format("lock for key '{}' not initialized", key));
  }
  return *it->second;
}

void Locker::Lock(std::string_view key) {
  lockFor(key).lock();
}
void Locker::RLock(std::string_view key) {
  lockFor(key).lock_shared();
}
// The caller must hold the key exclusively; the lookup doesn't check that.
void Locker::Unlock(std::string_view key) {
  existingLockFor(key).unlock();
}
void Locker::RUnlock(std::string_view key) {
  existingLockFor(key).unlock_shared();
}

}  // namespace cv::instances
