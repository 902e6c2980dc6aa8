// Image archives that an operator stages and the records kept beside them:
// reading either never crashes, an archive that can be recorded passes the
// check against its own record, and a record reads back as it was written.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "Util.h"
#include "imageStore.h"

namespace {

constexpr const char* kRef = "reg.example.com/app:1";

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// One scratch file for the whole run: the archive is read from a path.
const std::string& Scratch() {
  static const std::string path = [] {
    char name[] = "/tmp/korven-archive-fuzz-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd >= 0) ::close(fd);
    return std::string(name);
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  // As a record file.
  auto parsed = korven::ImageRecord::Parse(bytes);
  if (parsed.ok()) {
    auto again = korven::ImageRecord::Parse(parsed->ToJson());
    Check(again.ok(), "a written record does not read back");
    Check(again->ToJson() == parsed->ToJson(), "a record changes when read back");
  }

  // As an archive.
  const std::string& path = Scratch();
  {
    korven::ScopedFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
    if (!fd.valid() || korven::WriteAllFd(fd.get(), bytes, path)) return 0;
  }
  auto record = korven::RecordImageArchive(path, kRef, "import");
  if (!record.ok()) return 0;
  Check(!korven::CheckImageArchive(path, kRef, *record), "an archive fails its own record");
  auto back = korven::ImageRecord::Parse(record->ToJson());
  Check(back.ok(), "the record of an archive does not read back");
  Check(!korven::CheckImageArchive(path, kRef, *back), "an archive fails its record read back");
  return 0;
}
