// Unpacks arbitrary bytes as a ZIP archive into a fresh directory and checks
// that nothing lands outside it: beside the destination there is only the
// archive and an empty sentinel directory, and the destination holds no link.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "Util.h"
#include "lgCoreLogger.h"

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Escaped(const std::string& what) {
  std::fprintf(stderr, "unzip wrote outside its destination: %s\n", what.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = [] {
    korven::RUNTIME_LOG_LEVL = 0;
    return true;
  }();
  (void)quiet;
  char tmpl[] = "/tmp/korven-unzip-fuzz-XXXXXX";
  if (!::mkdtemp(tmpl)) return 0;
  const fs::path base = tmpl;
  const fs::path zip = base / "in.zip";
  const fs::path out = base / "out";
  const fs::path sentinel = base / "sentinel";
  fs::create_directory(out);
  fs::create_directory(sentinel);
  {
    std::ofstream f(zip, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  (void)korven::Unzip(zip.string(), out.string());

  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(base, ec)) {
    const std::string name = entry.path().filename().string();
    if (name != "in.zip" && name != "out" && name != "sentinel") Escaped(entry.path().string());
  }
  if (!fs::is_empty(sentinel, ec)) Escaped(sentinel.string() + " is not empty");
  for (auto it = fs::recursive_directory_iterator(out, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_symlink()) Escaped("link " + it->path().string());
  }
  fs::remove_all(base, ec);
  return 0;
}
