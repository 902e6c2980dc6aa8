/*
 * Keeps message texts by id behind a reader/writer lock; listings return copies, which later
 * changes leave untouched.
 */
#include "messageMgr.h"

namespace korven {

std::string MessageManager::AddMessage(const std::string& id, const std::string& message) {
  WriterLock lock(mutex_);
  std::string key = id;
  // With autoId_ at 4, an empty id becomes "id_5"; a non-empty id already in use has its text
  // replaced.
  if (key.empty()) key = "id_" + std::to_string(++autoId_);
  messages_[key] = message;
  return key;
}

void MessageManager::RemoveMessage(const std::string& id) {
  WriterLock lock(mutex_);
  messages_.erase(id);
}

std::vector<std::string> MessageManager::GetAllMessagesList() const {
  ReaderLock lock(mutex_);
  std::vector<std::string> out;
  out.reserve(messages_.size());
  for (const auto& [id, text] : messages_) out.push_back(text);
  return out;
}

}  // namespace korven
