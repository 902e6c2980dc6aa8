// One mutex per named event, so that work on one thing (an instance's account
// list, an image download, a self-update) is never done twice at once while
// work on different things runs in parallel.
//
// Thread-safety: GetEventLock may be called from any thread. The registry's
// own lock is held only to find or create a mutex, never while one is held.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

namespace korven {

class EventMutexManager {
 public:
  // The mutex of `key`, made on first request and kept for the life of the
  // registry. The caller locks and unlocks it itself; every caller of one key
  // must, or the others wait for ever.
  std::mutex& GetEventLock(const std::string& key);

 private:
  std::mutex mu_;
  std::unordered_map<std::string, std::unique_ptr<std::mutex>> executing_;
};

}  // namespace korven
