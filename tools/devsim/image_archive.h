// Reads an image archive the way "docker load" does: a tar archive (plain or
// gzip-compressed) whose "manifest.json" names a configuration and layers that
// are all present and complete. The archive is streamed, never held in memory.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace korven::devsim {

struct LoadedImage {
  std::string id;  // sha256 hex of the configuration
  std::vector<std::string> repo_tags;
  int64_t size = 0;  // sum of the layer sizes
};

// The images the archive describes, in manifest order. On failure `error`
// receives docker's message for the fault and false is returned.
bool ReadImageArchive(const std::string& path, std::vector<LoadedImage>* images,
                      std::string* error);

}  // namespace korven::devsim
