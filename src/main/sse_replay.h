// Resumable event streams: the ids that frames carry, the frames kept for
// browsers that come back, and the stream options a browser asks for.
//
// An id is "<epoch>-<sequence>". The sequence counts every frame the process
// publishes; the epoch is drawn anew at every start, so an id that a browser
// kept across a restart is never mistaken for a position in this process's
// sequence, which starts again from 1.
//
// Thread-safety: the functions are pure; a ReplayBuffer is not thread-safe
// (the hub guards its one buffer with its lock).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korven {

struct EventId {
  std::string_view epoch;  // a view into the parsed text
  uint64_t seq = 0;
};

std::string FormatEventId(std::string_view epoch, uint64_t seq);
// Nothing when `text` is no id: one "-" after a non-empty epoch of letters
// and digits, then a decimal sequence that fits 64 bits. Surrounding blanks
// are ignored.
std::optional<EventId> ParseEventId(std::string_view text);

// The "heartbeat" a stream asks for: seconds of silence after which it gets
// a comment line, clamped to [kMinHeartbeat, kMaxHeartbeat] (a flood of
// comments and a heartbeat that no proxy waits for are both of no use).
// Nothing when `text` is not a whole number, which leaves the heartbeat off.
inline constexpr int64_t kMinHeartbeat = 5;
inline constexpr int64_t kMaxHeartbeat = 3600;
std::optional<int64_t> ParseHeartbeat(std::string_view text);

// A random epoch, different at every call in all likelihood.
std::string NewEventEpoch();

struct ReplayLimits {
  size_t frames = 1024;
  int64_t seconds = 300;
  // Frames are node records and may be large; the count alone would not
  // bound the memory.
  size_t bytes = size_t{16} << 20;
};

// The frames published last, by sequence, within the limits: the newest
// `frames`, none older than `seconds`, at most `bytes` together.
template <class T>
class ReplayBuffer {
 public:
  enum class Gap {
    kNone,     // every frame after the asked-for one is still here
    kExpired,  // some have been let go
    kFuture,   // the asked-for frame was never published
  };

  explicit ReplayBuffer(ReplayLimits limits) : limits_(limits) {}

  // `at` is the publication time in Unix seconds.
  // REQUIRES: `seq` greater than every sequence added before.
  void Add(uint64_t seq, int64_t at, size_t bytes, T item) {
    last_ = seq;
    entries_.push_back(Entry{seq, at, bytes, std::move(item)});
    bytes_ += bytes;
    Evict(at);
  }

  // Appends the frames published after `seq` to `out`, oldest first, when
  // none of them is missing; otherwise appends nothing and says why.
  Gap After(uint64_t seq, int64_t now, std::vector<T>& out) {
    Evict(now);
    if (seq > last_) return Gap::kFuture;
    if (seq < evicted_) return Gap::kExpired;
    auto first = std::upper_bound(entries_.begin(), entries_.end(), seq,
                                  [](uint64_t s, const Entry& e) { return s < e.seq; });
    for (auto it = first; it != entries_.end(); ++it) out.push_back(it->item);
    return Gap::kNone;
  }

  uint64_t last() const { return last_; }
  size_t size() const { return entries_.size(); }
  size_t bytes() const { return bytes_; }

 private:
  struct Entry {
    uint64_t seq;
    int64_t at;
    size_t bytes;
    T item;
  };

  void Evict(int64_t now) {
    while (!entries_.empty()) {
      const Entry& front = entries_.front();
      const bool keep = entries_.size() <= limits_.frames && bytes_ <= limits_.bytes &&
                        now - front.at <= limits_.seconds;
      if (keep) break;
      evicted_ = front.seq;
      bytes_ -= front.bytes;
      entries_.pop_front();
    }
  }

  const ReplayLimits limits_;
  std::deque<Entry> entries_;
  size_t bytes_ = 0;
  uint64_t last_ = 0;     // the newest sequence added
  uint64_t evicted_ = 0;  // the newest sequence let go
};

}  // namespace korven
