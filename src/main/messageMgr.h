// The operator's system messages, kept in memory for the life of the process.
// Thread-safe.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "threadSafety.h"

namespace korven {

class MessageManager {
 public:
  // Stores `message` under `id`, or under the next "id_<n>" when `id` is
  // empty; a message with the same id is replaced. Returns the id used.
  std::string AddMessage(const std::string& id, const std::string& message);
  // Withdraws the message stored under `id`, if any: a notice whose reason
  // has gone (the initial password was changed) should not linger.
  void RemoveMessage(const std::string& id);
  // The texts of all messages, in no particular order.
  std::vector<std::string> GetAllMessagesList() const;

 private:
  mutable SharedMutex mutex_;
  int autoId_ GUARDED_BY(mutex_) = 0;
  std::map<std::string, std::string> messages_ GUARDED_BY(mutex_);
};

}  // namespace korven
