// Small files recently served, kept in memory per I/O thread, and the watch
// of the directories above the kept files of confined trees. Opening,
// checking and reading a file costs several system calls; a cached one costs
// none beyond the stat every request makes anyway (and, in a confined tree,
// the check of where the still-open file now lies). An entry is used only
// while the stat of its path shows the very same file unchanged: same device
// and inode, size, modification and change times. Content is kept only once
// the file has not changed for a while, as a write in the same clock tick as
// the read would leave both times as they were.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "httpProxy_static_reply.h"

struct stat;

namespace korven::static_files {

struct CachedFile {
  std::string path, real_root;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  std::string content, type, last_modified;
  // Held in confined trees: the kernel's name of it tells where it lies now.
  std::shared_ptr<const OpenFile> file;
  uint64_t used = 0;
  // Confined entries: the tree's root as configured, and the watch
  // generation at which the root and the file were last found in place
  // (0: not watched).
  std::string root;
  uint64_t watched = 0;
  int64_t next_mark_ms = 0;
};

class FileCache {
 public:
  // The entry for `path` while it still describes `found` (and, confined,
  // still lies below `real_root`); a stale entry is dropped.
  CachedFile* Find(const std::string& path, const std::string& real_root, const struct stat& found);
  // The confined entry for `path` below `root` whose surroundings have not
  // changed since it was found in place (`generation` is the watch's now).
  const CachedFile* FindWatched(const std::string& path, const std::string& root,
                                const struct stat& found, uint64_t generation);
  CachedFile* Add(CachedFile entry);

 private:
  std::vector<CachedFile> entries_;
  uint64_t clock_ = 0;
};

FileCache& ThreadFileCache();

// The generation of this thread's directory watch now, after taking in what
// it reported; 0 without a watch.
uint64_t ThreadWatchGeneration();

// Lets the confined entry `c` be served on the watch alone (see the .cpp).
void MarkWatched(CachedFile& c);

// Whether `st`, the open file's own stat, may go into the cache.
bool MayCache(const struct stat& st, const struct stat& found);

StaticReply FromCache(const CachedFile& c);

// How long a small file must have gone unchanged before its content is kept.
void SetCacheMinAge(std::chrono::milliseconds age);

}  // namespace korven::static_files
