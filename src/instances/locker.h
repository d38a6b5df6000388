// Reader-writer locks by key. A key's lock is created on first use and kept for the life of the
// Locker, so the map grows with the number of distinct keys (one per data source and tenant). Safe
// for concurrent use.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace cv::instances {

class Locker {
 public:
  void Lock(std::string_view key);
  void RLock(std::string_view key);
  // Throw ProgrammingError "lock for key '<key>' not initialized" for a key never locked.
  void Unlock(std::string_view key);
  void RUnlock(std::string_view key);

 private:
  std::shared_mutex& lockFor(std::string_view key);
  std::shared_mutex& existingLockFor(std::string_view key);

  std::shared_mutex mu_;
  // Values are heap-allocated so that a lock never moves while someone holds it.
  std::map<std::string, std::unique_ptr<std::shared_mutex>, std::less<>> locks_;
};

}  // namespace cv::instances
