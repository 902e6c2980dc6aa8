/*
 * Finds or creates a key's mutex, heap-allocated so references survive map growth.
 */
#include "eventMutex.h"

namespace korven {

std::mutex& EventMutexManager::GetEventLock(const std::string& key) {
  std::lock_guard lock(mu_);
  auto& slot = executing_[key];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

}  // namespace korven
