// A concurrent map: readers share, writers exclude, and iteration works on a
// snapshot so callbacks may call back into the map.
#pragma once

#include <functional>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "threadSafety.h"

namespace korven {

template <class K, class V, class Hash = std::hash<K>>
class SyncMap {
 public:
  std::optional<V> Load(const K& key) const {
    ReaderLock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    return it->second;
  }
  void Store(const K& key, V value) {
    WriterLock lock(mu_);
    map_.insert_or_assign(key, std::move(value));
  }
  // Returns the existing value and true, or stores `value` and returns it and
  // false.
  std::pair<V, bool> LoadOrStore(const K& key, V value) {
    WriterLock lock(mu_);
    auto [it, inserted] = map_.try_emplace(key, std::move(value));
    return {it->second, !inserted};
  }
  std::optional<V> LoadAndDelete(const K& key) {
    WriterLock lock(mu_);
    auto it = map_.find(key);
    if (it == map_.end()) return std::nullopt;
    V v = std::move(it->second);
    map_.erase(it);
    return v;
  }
  bool Delete(const K& key) {
    WriterLock lock(mu_);
    return map_.erase(key) > 0;
  }
  size_t Size() const {
    ReaderLock lock(mu_);
    return map_.size();
  }
  std::vector<std::pair<K, V>> Snapshot() const {
    ReaderLock lock(mu_);
    return {map_.begin(), map_.end()};
  }
  // Calls `fn` on a snapshot until it returns false.
  void Range(const std::function<bool(const K&, const V&)>& fn) const {
    for (const auto& [k, v] : Snapshot()) {
      if (!fn(k, v)) break;
    }
  }
  void Clear() {
    WriterLock lock(mu_);
    map_.clear();
  }

 private:
  mutable SharedMutex mu_;
  std::unordered_map<K, V, Hash> map_ GUARDED_BY(mu_);
};

}  // namespace korven
