// The audit index over what a hand or a crash may leave: lines of any bytes
// are indexed and the index written as a sidecar reads back with the same
// answers; bytes of any kind read as a sidecar are refused or answer
// queries without reading out of bounds.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "audit.h"
#include "auditIndex.h"

namespace {

using namespace korven;
using namespace korven::audit_index;

void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

int FdOf(std::string_view bytes) {
  int fd = ::memfd_create("sidecar", 0);
  if (fd < 0) return -1;
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::vector<AuditQuery> Queries() {
  std::vector<AuditQuery> out(6);
  out[1].node = "n1";
  out[1].descendants = {"n2", ""};
  out[2].act = "a.b";
  out[2].outcome = "fail";
  out[3].uname = "u";
  out[3].from = 10;
  out[3].to = 1000;
  out[4].scoped = true;
  out[4].scope_nodes = {"n1"};
  out[5].act = "x";
  out[5].outcome = "404";
  out[5].page = 2;
  out[5].limit = 3;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1) {
    // Lines: the index in memory and the same index read back from its
    // sidecar answer alike.
    LiveIndex live;
    live.AddLines(bytes);
    const FileKey key{live.End(), 1, 2};
    const int fd = FdOf(live.Serialize(key));
    if (fd < 0) return 0;
    auto tables = LoadSidecar(fd, key);
    Check(tables != nullptr, "a sidecar just written does not load");
    auto read = OpenSidecar(tables, fd);
    Check(read != nullptr, "a sidecar just loaded does not open");
    for (const AuditQuery& q : Queries()) {
      int64_t n1 = 0, n2 = 0;
      std::vector<PageLine> p1, p2;
      Check(QueryDay(live, q, 0, 0, 5, n1, p1), "the index in memory fails");
      Check(QueryDay(*read, q, 0, 0, 5, n2, p2), "the sidecar fails");
      Check(n1 == n2 && p1.size() == p2.size(), "the sidecar answers otherwise");
      for (size_t i = 0; i < p1.size(); ++i) {
        Check(p1[i].offset == p2[i].offset && p1[i].len == p2[i].len, "another line");
        Check(p1[i].offset + p1[i].len <= bytes.size(), "a line beyond the file");
      }
    }
    return 0;
  }
  // Bytes as a sidecar, its key taken from where the header keeps it so
  // that the tables behind it are read.
  FileKey key;
  if (bytes.size() >= 40) {
    std::memcpy(&key.size, bytes.data() + 16, 8);
    std::memcpy(&key.mtime_ns, bytes.data() + 24, 8);
    std::memcpy(&key.ino, bytes.data() + 32, 8);
  }
  const int fd = FdOf(bytes);
  if (fd < 0) return 0;
  auto tables = LoadSidecar(fd, key);
  if (!tables) {
    ::close(fd);
    return 0;
  }
  auto index = OpenSidecar(tables, fd);
  if (!index) return 0;
  for (const AuditQuery& q : Queries()) {
    int64_t n = 0;
    std::vector<PageLine> page;
    QueryDay(*index, q, 0, 0, 5, n, page);
    Check(n >= 0 && page.size() <= 5, "an answer out of bounds");
  }
  return 0;
}
