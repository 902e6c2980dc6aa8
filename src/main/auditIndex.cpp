/*
 * Indexes one day file of JSON-line records and answers queries over it. IndexFile reads the day
 * file in chunks and feeds whole lines to LiveIndex, which parses each one and keeps its fields as
 * columns, with texts replaced by small ids and a list of record numbers per node. Serialize lays
 * the same data out as bytes that WriteSidecar stores. LoadSidecar later reads back the text and
 * node tables, and OpenSidecar joins them to a descriptor from which columns and record lists are
 * read on demand. QueryDay works on either form through DayIndex, so both must number records in
 * file order.
 */
#include "auditIndex.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <nlohmann/json.hpp>

#include "Util.h"

namespace korven::audit_index {
namespace {

using json = nlohmann::json;

// A line longer than this is no record of ours: it is counted as damaged
// and skipped without being held whole.
constexpr size_t kMaxLine = size_t{64} << 20;

// The members of a record the index keeps, read as Find's filters read
// them from a parsed record: a member of another kind than the filter
// expects makes the line damaged; "nodes" that is no array names none.
struct Facts {
  int64_t time = 0;
  // A record without a "code" keeps -1, which QueryDay counts as a failure, since only 0 and 200
  // are ok.
  int64_t code = -1;
  std::string uname, event, c, a, act;
  std::vector<std::string> nodes;
};

// The values index LineSax's bad_ array, so the scalar members must stay in front of kNodes and
// kOther, and kScalarMembers must follow any change.
enum Member : unsigned char { kTime, kCode, kUname, kEvent, kC, kA, kAct, kNodes, kOther };
constexpr int kScalarMembers = 7;  // all but kNodes and kOther

Member MemberOf(std::string_view key) {
  static constexpr std::pair<std::string_view, Member> kNames[] = {
      {"time", kTime}, {"code", kCode}, {"uname", kUname}, {"event", kEvent},
      {"c", kC},       {"a", kA},       {"act", kAct},     {"nodes", kNodes}};
  for (const auto& [name, m] : kNames) {
    if (key == name) return m;
  }
  return kOther;
}

// Converting a double outside the int64_t range is undefined, so such values are clamped first.
// Others lose their fraction: 12.7 gives 12.
int64_t FromDouble(double d) {
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// Reads a line's members without building the document. Members repeated
// in a line count by their last value, as in a parsed document.
class LineSax {
 public:
  explicit LineSax(Facts& f) : f_(f) {}
  // Judged after the whole line is read, because a later repeat of a member may clear its flag.
  bool Bad() const {
    return std::any_of(bad_.begin(), bad_.end(), [](bool b) { return b; });
  }

  bool null() { return Other(); }
  bool boolean(bool) { return Other(); }
  bool number_integer(int64_t v) { return Number(v); }
  // The parser reports non-negative integers here; one above INT64_MAX wraps to a negative number.
  bool number_unsigned(uint64_t v) { return Number(static_cast<int64_t>(v)); }
  bool number_float(double v, const std::string&) { return Number(FromDouble(v)); }
  bool string(std::string& s) {
    if (depth_ == 1) {
      std::string* slot = Text(member_);
      if (slot) {
        *slot = std::move(s);
        // A later value of the right kind forgives an earlier wrong one, as the last value counts.
        bad_[member_] = false;
      } else {
        Mismatch();
      }
    } else if (in_nodes_ && depth_ == 2) {
      // Depth 2 inside "nodes" means a direct element of the array; texts nested deeper are passed
      // over.
      f_.nodes.push_back(std::move(s));
    }
    return true;
  }
  bool binary(json::binary_t&) { return Other(); }
  bool start_object(size_t) {
    // Depth counts the open objects and arrays: 0 is outside the record, 1 among its own members.
    // Only values at depth 1 can be a member's value.
    if (depth_ == 0) {
      object_ = true;
    } else if (depth_ == 1) {
      Mismatch();
    }
    ++depth_;
    return true;
  }
  bool key(std::string& k) {
    // Keys of nested objects are ignored, so a "time" inside "args" does not replace the record's
    // own.
    if (depth_ == 1) member_ = MemberOf(k);
    return true;
  }
  bool end_object() {
    --depth_;
    return true;
  }
  bool start_array(size_t) {
    // Returning false makes the parser stop, and the line is then counted as damaged.
    if (depth_ == 0) return false;  // a record is an object
    if (depth_ == 1) {
      if (member_ == kNodes) {
        // A repeated "nodes" replaces the earlier list instead of adding to it.
        f_.nodes.clear();
        in_nodes_ = true;
      } else {
        Mismatch();
      }
    }
    ++depth_;
    return true;
  }
  bool end_array() {
    // Back at depth 1 the array just closed was a member's own value; closing an array nested in
    // "nodes" leaves the flag set.
    if (--depth_ == 1) in_nodes_ = false;
    return true;
  }
  bool parse_error(size_t, const std::string&, const nlohmann::detail::exception&) { return false; }
  bool object() const { return object_; }

 private:
  // Null tells the caller that the member does not hold text, which covers the numbers, "nodes"
  // and unknown keys.
  std::string* Text(Member m) {
    switch (m) {
      case kUname:
        return &f_.uname;
      case kEvent:
        return &f_.event;
      case kC:
        return &f_.c;
      case kA:
        return &f_.a;
      case kAct:
        return &f_.act;
      default:
        return nullptr;
    }
  }
  // A top-level value of a kind that is no number and no text.
  bool Other() {
    if (depth_ == 0) return false;
    if (depth_ == 1) Mismatch();
    return true;
  }
  bool Number(int64_t v) {
    if (depth_ == 0) return false;
    if (depth_ != 1) return true;
    if (member_ == kTime || member_ == kCode) {
      (member_ == kTime ? f_.time : f_.code) = v;
      bad_[member_] = false;
    } else {
      Mismatch();
    }
    return true;
  }
  // The current member got a value of a kind it cannot have (a text
  // member a number, "nodes" a non-array).
  void Mismatch() {
    if (member_ < kScalarMembers) {
      // The old value stays in the Facts, but the flag makes ParseFacts refuse the line unless a
      // good value follows.
      bad_[member_] = true;
    } else if (member_ == kNodes) {
      // "nodes" has no flag: a wrong kind leaves the record valid, naming no node.
      f_.nodes.clear();
    }
  }

  Facts& f_;
  int depth_ = 0;
  Member member_ = kOther;
  bool in_nodes_ = false;
  bool object_ = false;
  std::array<bool, kScalarMembers> bad_{};
};

// The last argument makes the parse strict, so anything but whitespace after the object fails the
// line. On failure `f` may be partly filled and must not be used.
bool ParseFacts(std::string_view line, Facts& f) {
  LineSax sax(f);
  const bool ok = json::sax_parse(line.begin(), line.end(), &sax, json::input_format_t::json, true);
  return ok && sax.object() && !sax.Bad();
}

// ---- The sidecar ------------------------------------------------------------
//
// A header, then the columns, the string table (sorted by text, so ids
// ascend with the text), the node keys (ascending string ids) with where
// each one's records begin, the records, and the strings' bytes. Every
// section starts 8-aligned.

constexpr char kMagic[8] = {'K', 'V', 'A', 'U', 'D', 'I', 'X', '1'};
// Stored as a native integer, so a sidecar written with another byte order reads back as a
// different number and is refused.
constexpr uint64_t kByteOrder = 0x0102030405060708ULL;

// Written and read as raw bytes, so the order and width of the fields are the file format. A
// change here needs a new magic, or old sidecars would be misread.
struct Header {
  char magic[8];
  uint64_t byte_order;
  uint64_t file_size;
  int64_t file_mtime_ns;
  uint64_t file_ino;
  uint64_t n, n_strings, n_keys, n_postings, blob;
  uint64_t damaged, cut_tail, end;
  int64_t min_time, max_time;
  uint64_t total;
};
// The first section starts right after the header, so the header's size must itself be a multiple
// of 8.
static_assert(sizeof(Header) % 8 == 0);

// Where a text lies in the blob; the texts are stored end to end without terminators.
struct StringRef {
  uint32_t off, len;
};

// Rounds up to a multiple of 8: 13 gives 16, and 16 stays 16.
constexpr uint64_t Align8(uint64_t v) { return (v + 7) & ~uint64_t{7}; }

struct Layout {
  uint64_t offset, time, code, len, uname, event, act, path, strings, key_ids, key_begins, postings,
      blob, total;
};

// Where each section is; the counts are bounded by the caller so that
// nothing here overflows.
Layout LayoutOf(const Header& h) {
  // Sections follow each other in the order of the calls below, which is part of the format. With
  // n = 3 and the 128-byte header, offset is at 128, time at 152, code at 176 and len at 200; len
  // takes 12 bytes, so uname starts at 216.
  Layout l{};
  uint64_t at = sizeof(Header);
  auto take = [&](uint64_t& field, uint64_t bytes) {
    field = at;
    at = Align8(at + bytes);
  };
  take(l.offset, h.n * 8);
  take(l.time, h.n * 8);
  take(l.code, h.n * 8);
  take(l.len, h.n * 4);
  take(l.uname, h.n * 4);
  take(l.event, h.n * 4);
  take(l.act, h.n * 4);
  take(l.path, h.n * 4);
  take(l.strings, h.n_strings * sizeof(StringRef));
  take(l.key_ids, h.n_keys * 4);
  // One entry more than there are keys, so that the list of key k ends where entry k + 1 begins,
  // the last key included.
  take(l.key_begins, (h.n_keys + 1) * 4);
  take(l.postings, h.n_postings * 4);
  take(l.blob, h.blob);
  l.total = at;
  return l;
}

// Reads exactly `len` bytes at `at`.
bool ReadAt(int fd, uint64_t at, void* out, size_t len) {
  auto* p = static_cast<char*>(out);
  while (len > 0) {
    const ssize_t n = ::pread(fd, p, len, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the file ended before `len` bytes were read, which is a failure like any read
    // error.
    if (n <= 0) return false;
    p += n;
    at += static_cast<uint64_t>(n);
    len -= static_cast<size_t>(n);
  }
  return true;
}

template <class T>
bool ReadVector(int fd, uint64_t at, uint64_t count, std::vector<T>& out) {
  out.resize(count);
  return ReadAt(fd, at, out.data(), count * sizeof(T));
}

}  // namespace

// The part of a sidecar held in memory and shared by the indexes over it. The columns and record
// lists stay in the file; `l` says where.
class SidecarTables {
 public:
  Header h{};
  Layout l{};
  std::vector<StringRef> strings;
  std::string blob;
  std::vector<uint32_t> key_ids, key_begins;

  // Checks what later lookups index by without testing again. The tables must already have the
  // sizes the header gives, as key_begins needs at least one entry here.
  bool Valid() const {
    for (const StringRef& s : strings) {
      // Widened to 64 bits first, since the sum of two 32-bit values could wrap and pass the test.
      if (uint64_t{s.off} + s.len > blob.size()) return false;
    }
    if (key_begins.front() != 0 || key_begins.back() != h.n_postings) return false;
    for (size_t i = 0; i < key_ids.size(); ++i) {
      if (key_ids[i] >= h.n_strings || key_begins[i] > key_begins[i + 1]) return false;
      // Ids must strictly ascend, because Postings finds them by binary search.
      if (i > 0 && key_ids[i - 1] >= key_ids[i]) return false;
    }
    return true;
  }
  // An unknown id gives an empty text. The view points into `blob`, so it lasts only as long as
  // these tables.
  std::string_view Text(uint32_t id) const {
    if (id >= strings.size()) return {};
    return std::string_view(blob).substr(strings[id].off, strings[id].len);
  }
};

namespace {

class SidecarIndex final : public DayIndex {
 public:
  // Takes over `fd`, which the destructor closes.
  SidecarIndex(std::shared_ptr<const SidecarTables> t, int fd) : t_(std::move(t)), fd_(fd) {}
  ~SidecarIndex() override { ::close(fd_); }

  Summary Info() const override {
    const Header& h = t_->h;
    return {h.n, h.min_time, h.max_time, h.damaged, h.cut_tail != 0};
  }
  // Relies on the string table being sorted by bytes, the order Serialize writes.
  std::optional<uint32_t> Id(std::string_view text) const override {
    size_t lo = 0, hi = t_->strings.size();
    while (lo < hi) {
      const size_t mid = lo + (hi - lo) / 2;
      const int cmp = t_->Text(static_cast<uint32_t>(mid)).compare(text);
      if (cmp == 0) return static_cast<uint32_t>(mid);
      if (cmp < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return std::nullopt;
  }
  size_t Strings() const override { return t_->strings.size(); }
  std::string_view Text(uint32_t id) const override { return t_->Text(id); }
  bool Postings(uint32_t id, std::vector<uint32_t>& out) const override {
    const auto& ids = t_->key_ids;
    auto it = std::lower_bound(ids.begin(), ids.end(), id);
    // A text that is no node key has no records; that is a success, and false is kept for failed
    // reads.
    if (it == ids.end() || *it != id) return true;
    const size_t k = static_cast<size_t>(it - ids.begin());
    // With key_begins {0, 2, 5}, key 1 starts at posting 2 and has 3 of them.
    const uint64_t begin = t_->key_begins[k], count = t_->key_begins[k + 1] - begin;
    // Appends after what `out` already holds, so a caller can gather several nodes in one vector.
    const size_t at = out.size();
    out.resize(at + count);
    return ReadAt(fd_, t_->l.postings + begin * 4, out.data() + at, count * 4);
  }
  bool Read(Col c, uint64_t first, uint64_t count, int64_t* out) const override {
    // Compared by subtraction, as first + count could overflow.
    if (first > t_->h.n || count > t_->h.n - first) return false;
    const Layout& l = t_->l;
    uint64_t base = 0;
    switch (c) {
      case Col::kOffset:
        base = l.offset;
        break;
      case Col::kTime:
        base = l.time;
        break;
      case Col::kCode:
        base = l.code;
        break;
      case Col::kLen:
        base = l.len;
        break;
      case Col::kUname:
        base = l.uname;
        break;
      case Col::kEvent:
        base = l.event;
        break;
      case Col::kAct:
        base = l.act;
        break;
      case Col::kPath:
        base = l.path;
        break;
    }
    if (c == Col::kOffset || c == Col::kTime || c == Col::kCode) {
      return ReadAt(fd_, base + first * 8, out, count * 8);
    }
    // The other columns are stored in 32 bits and are widened for the caller.
    std::vector<uint32_t> narrow(count);
    if (!ReadAt(fd_, base + first * 4, narrow.data(), count * 4)) return false;
    std::copy(narrow.begin(), narrow.end(), out);
    return true;
  }

 private:
  const std::shared_ptr<const SidecarTables> t_;
  const int fd_;
};

template <class T>
void Put(std::string& out, uint64_t at, const T* data, size_t count) {
  // An empty vector's data() may be null, which memcpy must not be given even for zero bytes.
  if (count > 0) std::memcpy(out.data() + at, data, count * sizeof(T));
}

}  // namespace

// Size, modification time in nanoseconds and inode together tell whether a day file is still the
// one a sidecar was made from.
FileKey KeyOf(const struct stat& st) {
  return {static_cast<uint64_t>(st.st_size),
          static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
          static_cast<uint64_t>(st.st_ino)};
}

// ---- LiveIndex --------------------------------------------------------------

uint32_t LiveIndex::Intern(std::string_view text) {
  // The next id is the number of texts so far, so ids run 0, 1, 2 in order of first appearance.
  // texts_ points at the map's own keys, which must therefore stay where they are.
  auto [it, added] = ids_.try_emplace(std::string(text), static_cast<uint32_t>(texts_.size()));
  if (added) texts_.push_back(&it->first);
  return it->second;
}

void LiveIndex::AddLine(std::string_view line, uint64_t at) {
  // Moved before any return, so that blank and damaged lines are also passed; the 1 is the
  // newline. The offset of the next line depends on it.
  end_ = at + line.size() + 1;
  if (line.empty()) return;
  Facts f;
  if (line.size() > kMaxLine || !ParseFacts(line, f)) {
    ++damaged_;
    return;
  }
  // The record's number is its place in the columns, so each column must get exactly one entry per
  // record.
  const auto r = static_cast<uint32_t>(offset_.size());
  offset_.push_back(at);
  time_.push_back(f.time);
  code_.push_back(f.code);
  len_.push_back(static_cast<uint32_t>(line.size()));
  uname_.push_back(Intern(f.uname));
  event_.push_back(Intern(f.event));
  act_.push_back(Intern(f.act));
  // The dotted form that a query's "act" is matched against by prefix; c "x", a "y" and act "z"
  // give "x.y.z".
  path_.push_back(Intern(f.c + "." + f.a + "." + f.act));
  for (const std::string& node : f.nodes) {
    std::vector<uint32_t>& list = postings_[Intern(node)];
    // Record numbers only grow, so looking at the last entry is enough to add a record once when
    // it repeats a node, and the list stays ascending.
    if (list.empty() || list.back() != r) list.push_back(r);
  }
  min_time_ = std::min(min_time_, f.time);
  max_time_ = std::max(max_time_, f.time);
}

// For a line whose bytes were not kept: `end` is the offset just after its newline.
void LiveIndex::SkipLine(uint64_t end) {
  ++damaged_;
  end_ = end;
}

// `data` must begin at the index's end, as line offsets are counted from there. Returns the bytes
// taken up to the last newline: "a\nb\nc" gives 4, and the caller keeps "c" until its rest
// arrives.
size_t LiveIndex::AddLines(std::string_view data) {
  size_t taken = 0;
  for (size_t nl; (nl = data.find('\n', taken)) != std::string_view::npos; taken = nl + 1) {
    AddLine(data.substr(taken, nl - taken), end_);
  }
  return taken;
}

Summary LiveIndex::Info() const {
  return {offset_.size(), min_time_, max_time_, damaged_, cut_tail_};
}

bool LiveIndex::Read(Col c, uint64_t first, uint64_t count, int64_t* out) const {
  if (first > offset_.size() || count > offset_.size() - first) return false;
  auto copy = [&](const auto& column) {
    std::copy(column.begin() + static_cast<ptrdiff_t>(first),
              column.begin() + static_cast<ptrdiff_t>(first + count), out);
  };
  switch (c) {
    case Col::kOffset:
      copy(offset_);
      break;
    case Col::kTime:
      copy(time_);
      break;
    case Col::kCode:
      copy(code_);
      break;
    case Col::kLen:
      copy(len_);
      break;
    case Col::kUname:
      copy(uname_);
      break;
    case Col::kEvent:
      copy(event_);
      break;
    case Col::kAct:
      copy(act_);
      break;
    case Col::kPath:
      copy(path_);
      break;
  }
  return true;
}

// Ids here follow arrival and not the text, so their order means nothing to a caller.
std::optional<uint32_t> LiveIndex::Id(std::string_view text) const {
  auto it = ids_.find(std::string(text));
  if (it == ids_.end()) return std::nullopt;
  return it->second;
}

std::string_view LiveIndex::Text(uint32_t id) const {
  return id < texts_.size() ? std::string_view(*texts_[id]) : std::string_view();
}

bool LiveIndex::Postings(uint32_t id, std::vector<uint32_t>& out) const {
  auto it = postings_.find(id);
  if (it != postings_.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  return true;
}

std::string LiveIndex::Serialize(const FileKey& key) const {
  // Ids in text order, so a sidecar finds a text by binary search.
  std::vector<uint32_t> order(texts_.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  // Sorts ids, not texts: for "b", "c", "a" with ids 0, 1, 2 the order becomes 2, 0, 1.
  std::sort(order.begin(), order.end(),
            [&](uint32_t x, uint32_t y) { return *texts_[x] < *texts_[y]; });
  std::vector<uint32_t> renamed(texts_.size());
  std::vector<StringRef> strings(texts_.size());
  std::string blob;
  for (uint32_t i = 0; i < order.size(); ++i) {
    // The inverse of `order`, from old id to new; in that example `renamed` is 1, 2, 0. Everything
    // written below that holds a text id must go through it.
    renamed[order[i]] = i;
    const std::string& t = *texts_[order[i]];
    strings[i] = {static_cast<uint32_t>(blob.size()), static_cast<uint32_t>(t.size())};
    blob += t;
  }
  std::vector<std::pair<uint32_t, const std::vector<uint32_t>*>> keys;
  keys.reserve(postings_.size());
  for (const auto& [id, list] : postings_) keys.emplace_back(renamed[id], &list);
  // New ids are distinct, so the pointers in the pairs never decide the order.
  std::sort(keys.begin(), keys.end());

  Header h{};
  std::memcpy(h.magic, kMagic, sizeof kMagic);
  h.byte_order = kByteOrder;
  h.file_size = key.size;
  h.file_mtime_ns = key.mtime_ns;
  h.file_ino = key.ino;
  h.n = offset_.size();
  h.n_strings = strings.size();
  h.n_keys = keys.size();
  // All counts must be in the header before LayoutOf is called, as the section sizes come from
  // them.
  for (const auto& k : keys) h.n_postings += k.second->size();
  h.blob = blob.size();
  h.damaged = damaged_;
  h.cut_tail = cut_tail_ ? 1 : 0;
  h.end = end_;
  h.min_time = min_time_;
  h.max_time = max_time_;
  const Layout l = LayoutOf(h);
  h.total = l.total;

  // Filled with zeros, so the padding between sections has a fixed content.
  std::string out(l.total, '\0');
  Put(out, 0, &h, 1);
  Put(out, l.offset, offset_.data(), h.n);
  Put(out, l.time, time_.data(), h.n);
  Put(out, l.code, code_.data(), h.n);
  Put(out, l.len, len_.data(), h.n);
  auto put_ids = [&](uint64_t at, const std::vector<uint32_t>& column) {
    std::vector<uint32_t> ids(column.size());
    for (size_t i = 0; i < column.size(); ++i) ids[i] = renamed[column[i]];
    Put(out, at, ids.data(), ids.size());
  };
  put_ids(l.uname, uname_);
  put_ids(l.event, event_);
  put_ids(l.act, act_);
  put_ids(l.path, path_);
  Put(out, l.strings, strings.data(), strings.size());
  // Lists of 2 and 3 records give begins {0, 2, 5}. Record numbers are copied as they are; only
  // text ids were renamed.
  std::vector<uint32_t> key_ids, begins{0}, postings;
  postings.reserve(h.n_postings);
  for (const auto& [id, list] : keys) {
    key_ids.push_back(id);
    postings.insert(postings.end(), list->begin(), list->end());
    begins.push_back(static_cast<uint32_t>(postings.size()));
  }
  Put(out, l.key_ids, key_ids.data(), key_ids.size());
  Put(out, l.key_begins, begins.data(), begins.size());
  Put(out, l.postings, postings.data(), postings.size());
  Put(out, l.blob, blob.data(), blob.size());
  return out;
}

// Starts at the index's end, so the same call builds an empty index or adds what a file has gained
// since. On a read error the lines already taken stay in the index.
Error IndexFile(int fd, LiveIndex& index) {
  std::string buf;
  size_t have = 0;        // bytes in buf not yet taken
  bool skipping = false;  // inside an overlong line
  uint64_t at = index.End();
  constexpr size_t kChunk = size_t{1} << 20;
  for (;;) {
    // The buffer grows only while an unfinished line is carried over; otherwise one chunk is
    // enough.
    if (buf.size() < have + kChunk) buf.resize(have + kChunk);
    ssize_t n = ::pread(fd, buf.data() + have, kChunk, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error(fmt::format("read: {}", ErrnoText(errno)));
    if (n == 0) break;
    at += static_cast<uint64_t>(n);
    have += static_cast<size_t>(n);
    std::string_view data(buf.data(), have);
    size_t taken = 0;
    if (skipping) {
      const size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        have = 0;
        continue;
      }
      // at - have is the file offset of the buffer's first byte. With at = 5000, have = 1000 and
      // the newline at 99, the next line starts at 4100.
      index.SkipLine(at - have + nl + 1);
      skipping = false;
      taken = nl + 1;
    }
    taken += index.AddLines(data.substr(taken));
    if (have - taken > kMaxLine) {
      // Counted as damaged once its end is found; its bytes are not kept.
      skipping = true;
      have = 0;
      continue;
    }
    // The unfinished line moves to the front, where the next chunk is read in behind it; the
    // ranges may overlap, hence memmove.
    std::memmove(buf.data(), buf.data() + taken, have - taken);
    have -= taken;
  }
  // Bytes after the last newline are neither a record nor damage. The index's end stays before
  // them, so a later call reads that line again from its start.
  index.SetCutTail(have > 0 || skipping);
  return Error();
}

// ---- Sidecar files ----------------------------------------------------------

std::shared_ptr<const SidecarTables> LoadSidecar(int fd, const FileKey& key) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  const auto size = static_cast<uint64_t>(st.st_size);
  auto t = std::make_shared<SidecarTables>();
  Header& h = t->h;
  if (size < sizeof(Header) || !ReadAt(fd, 0, &h, sizeof h)) return nullptr;
  if (std::memcmp(h.magic, kMagic, sizeof kMagic) != 0 || h.byte_order != kByteOrder) {
    return nullptr;
  }
  if (h.file_size != key.size || h.file_mtime_ns != key.mtime_ns || h.file_ino != key.ino) {
    return nullptr;
  }
  // Every count is bounded by the bytes it takes, so the layout's sums
  // cannot overflow; record numbers and ids are 32 bits.
  for (uint64_t count : {h.n, h.n_strings, h.n_keys, h.n_postings, h.blob}) {
    if (count > size || count >= UINT32_MAX) return nullptr;
  }
  t->l = LayoutOf(h);
  // The size recorded, the size computed from the counts and the real size must agree, so a
  // truncated sidecar is refused before its tables are read.
  if (h.total != size || t->l.total != size || h.end > h.file_size) return nullptr;
  if (!ReadVector(fd, t->l.strings, h.n_strings, t->strings) ||
      !ReadVector(fd, t->l.key_ids, h.n_keys, t->key_ids) ||
      !ReadVector(fd, t->l.key_begins, h.n_keys + 1, t->key_begins)) {
    return nullptr;
  }
  t->blob.resize(h.blob);
  // Valid comes last because it compares the string table with the blob's size.
  if (!ReadAt(fd, t->l.blob, t->blob.data(), h.blob) || !t->Valid()) return nullptr;
  return t;
}

// Takes over `fd` in each case: it is closed on a mismatch, else by the index returned.
std::unique_ptr<DayIndex> OpenSidecar(std::shared_ptr<const SidecarTables> tables, int fd) {
  // The file on `fd` must still be the one the tables were read from.
  struct stat st {};
  // The header holds the day file's key and all the counts, so tables kept from a sidecar since
  // replaced by a different one are noticed. Its fields leave no padding, so comparing bytes is
  // exact.
  Header h{};
  if (::fstat(fd, &st) != 0 || static_cast<uint64_t>(st.st_size) != tables->h.total ||
      !ReadAt(fd, 0, &h, sizeof h) || std::memcmp(&h, &tables->h, sizeof h) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::make_unique<SidecarIndex>(std::move(tables), fd);
}

Error WriteSidecar(const std::string& path, std::string_view bytes) {
  static std::atomic<uint64_t> serial{0};
  // Process id and serial keep two writers of the same sidecar from sharing a temporary file.
  const std::string tmp = fmt::format("{}.tmp.{}.{}", path, ::getpid(), serial++);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Error(fmt::format("open {}: {}", tmp, ErrnoText(errno)));
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, since repeating it might never end.
    if (n <= 0) {
      // Taken before close and unlink, which may change errno.
      const std::string why = n < 0 ? ErrnoText(errno) : "short write";
      ::close(fd);
      ::unlink(tmp.c_str());
      return Error(fmt::format("write {}: {}", tmp, why));
    }
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // The rename replaces the old sidecar in one step, so a reader opens either the old file or the
  // complete new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const std::string why = ErrnoText(errno);
    ::unlink(tmp.c_str());
    return Error(fmt::format("rename {}: {}", tmp, why));
  }
  return Error();
}

// "audit-2024-03-01.jsonl" gives ".audit-2024-03-01.idx".
std::string SidecarName(const std::string& day_file_name) {
  std::string_view stem = day_file_name;
  if (stem.ends_with(".jsonl")) stem.remove_suffix(6);
  return fmt::format(".{}.idx", stem);
}

// The reverse of SidecarName. Temporary files of WriteSidecar end in a number, not ".idx", and so
// give nothing.
std::optional<std::string> DayFileOfSidecar(std::string_view name) {
  if (!name.starts_with(".audit-") || !name.ends_with(".idx")) return std::nullopt;
  name.remove_prefix(1);
  name.remove_suffix(4);
  return std::string(name) + ".jsonl";
}

// ---- Queries ----------------------------------------------------------------

bool QueryDay(const DayIndex& day, const AuditQuery& q, int64_t before, int64_t skip, int64_t limit,
              int64_t& count, std::vector<PageLine>& page) {
  // `before` is the number of matches in the days already visited. True with nothing added means
  // no match; false means the index could not be read.
  const Summary s = day.Info();
  if (s.n == 0) return true;
  // When the whole day lies within the range, the time column need not be read.
  const bool by_time = s.min_time < q.from || s.max_time > q.to;

  std::optional<uint32_t> uname;
  if (!q.uname.empty()) {
    uname = day.Id(q.uname);
    // A text the day does not hold cannot match, so the day is done without reading a column.
    if (!uname) return true;
  }
  std::optional<uint32_t> act;
  std::vector<bool> paths;
  // With a dot, q.act is a prefix of the record's dotted path; without one it must equal the
  // record's act or its event.
  const bool by_path = q.act.find('.') != std::string::npos;
  if (by_path) {
    paths.resize(day.Strings());
    bool any = false;
    // Each distinct text is tested once, and a record then needs only a lookup by its path id.
    for (uint32_t id = 0; id < paths.size(); ++id) {
      if (day.Text(id).starts_with(q.act)) paths[id] = any = true;
    }
    if (!any) return true;
  } else if (!q.act.empty()) {
    act = day.Id(q.act);
    if (!act) return true;
  }
  enum { kAnyOutcome, kOk, kFail, kCode } outcome = kAnyOutcome;
  int64_t code = 0;
  if (q.outcome == "ok") {
    outcome = kOk;
  } else if (q.outcome == "fail") {
    outcome = kFail;
  } else if (!q.outcome.empty()) {
    // Compared as text with the record's code: "0404" is no code.
    auto [end, ec] = std::from_chars(q.outcome.data(), q.outcome.data() + q.outcome.size(), code);
    if (ec != std::errc() || end != q.outcome.data() + q.outcome.size() ||
        std::to_string(code) != q.outcome) {
      return true;
    }
    outcome = kCode;
  }
  // The records naming any of `ids`, ascending, each once.
  bool readable = true;
  auto naming = [&](const std::string* first, const std::unordered_set<std::string>& ids) {
    std::vector<uint32_t> out;
    auto add = [&](const std::string& id) {
      // Postings stands first so that it runs even after a failure, while `readable` stays false
      // once it was.
      if (auto sid = day.Id(id)) readable = day.Postings(*sid, out) && readable;
    };
    if (first) add(*first);
    for (const std::string& id : ids) add(id);
    // The lists of several nodes are joined and may share records. The ascending order is needed
    // by the binary search in `matches` and by the newest-first walk.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    // A damaged index may name records it does not have.
    while (!out.empty() && out.back() >= s.n) out.pop_back();
    return out;
  };
  std::optional<uint32_t> scope_uname;
  std::vector<uint32_t> scope_records;
  // A scoped query sees a record if scope_uname made it or if it names one of scope_nodes.
  if (q.scoped) {
    scope_uname = day.Id(q.scope_uname);
    scope_records = naming(nullptr, q.scope_nodes);
    if (!readable) return false;
    if (!scope_uname && scope_records.empty()) return true;
  }
  const bool by_node = !q.node.empty();
  std::vector<uint32_t> candidates;
  if (by_node) {
    candidates = naming(&q.node, q.descendants);
    if (!readable) return false;
    if (candidates.empty()) return true;
  }
  const size_t m = by_node ? candidates.size() : s.n;
  // Turns a place among the candidates into a record number; the fetched columns are indexed by
  // place, not by record number.
  auto record = [&](size_t i) { return by_node ? candidates[i] : static_cast<uint32_t>(i); };

  // The columns the filters test, by candidate: a few records are read one
  // by one, many with the whole column.
  auto fetch = [&](Col c, std::vector<int64_t>& out) {
    out.resize(m);
    if (!by_node) return day.Read(c, 0, s.n, out.data());
    // For a day of 16000 records, 500 candidates are read singly (8000 < 16000), while 1000 lead
    // to one read of the whole column.
    if (m * 16 < s.n) {
      for (size_t i = 0; i < m; ++i) {
        if (!day.Read(c, candidates[i], 1, &out[i])) return false;
      }
      return true;
    }
    std::vector<int64_t> all(s.n);
    if (!day.Read(c, 0, s.n, all.data())) return false;
    for (size_t i = 0; i < m; ++i) out[i] = all[candidates[i]];
    return true;
  };
  std::vector<int64_t> times, unames, acts, events, path_ids, codes;
  if ((by_time && !fetch(Col::kTime, times)) ||
      ((uname || q.scoped) && !fetch(Col::kUname, unames)) ||
      (act && (!fetch(Col::kAct, acts) || !fetch(Col::kEvent, events))) ||
      (by_path && !fetch(Col::kPath, path_ids)) ||
      (outcome != kAnyOutcome && !fetch(Col::kCode, codes))) {
    return false;
  }

  auto matches = [&](size_t i) {
    if (by_time && (times[i] < q.from || times[i] > q.to)) return false;
    if (q.scoped && (!scope_uname || unames[i] != *scope_uname) &&
        !std::binary_search(scope_records.begin(), scope_records.end(), record(i))) {
      return false;
    }
    if (uname && unames[i] != *uname) return false;
    if (act && acts[i] != *act && events[i] != *act) return false;
    // Path ids may come from a file whose columns were not checked on loading, so they are tested
    // before indexing `paths`.
    if (by_path && !(path_ids[i] >= 0 && static_cast<uint64_t>(path_ids[i]) < paths.size() &&
                     paths[static_cast<size_t>(path_ids[i])])) {
      return false;
    }
    switch (outcome) {
      case kAnyOutcome:
        break;
      case kOk:
        if (codes[i] != 0 && codes[i] != 200) return false;
        break;
      case kFail:
        if (codes[i] == 0 || codes[i] == 200) return false;
        break;
      case kCode:
        if (codes[i] != code) return false;
        break;
    }
    return true;
  };
  int64_t found = 0;
  std::vector<uint32_t> wanted;  // the page's records
  auto take = [&](uint32_t r) {
    // A match's place among all days' matches, newest first. With before 10, skip 12 and limit 5,
    // this day's third to seventh matches are taken; the rest are only counted.
    const int64_t place = before + found++;
    if (place >= skip && place - skip < limit) wanted.push_back(r);
  };
  const bool filtered = by_time || q.scoped || uname || act || by_path || outcome != kAnyOutcome;
  if (!filtered && !by_node) {
    // Every record: only the page's are visited.
    const auto n = static_cast<int64_t>(s.n);
    // With n = 100 and the same figures, k runs from 2 to 6 and gives records 97 down to 93.
    for (int64_t k = std::max<int64_t>(skip - before, 0); k < n && before + k - skip < limit; ++k) {
      wanted.push_back(static_cast<uint32_t>(n - 1 - k));
    }
    found = n;
  } else {
    // Walks backwards because records are numbered in file order and the page wants the newest
    // first.
    for (size_t i = m; i-- > 0;) {
      if (matches(i)) take(record(i));
    }
  }
  // Gathered apart, so that a failed read leaves `page` and `count` untouched and the day can be
  // queried again with a rebuilt index.
  std::vector<PageLine> lines;
  for (uint32_t r : wanted) {
    int64_t offset = 0, len = 0;
    if (!day.Read(Col::kOffset, r, 1, &offset) || !day.Read(Col::kLen, r, 1, &len)) return false;
    lines.push_back({static_cast<uint64_t>(offset), static_cast<uint32_t>(len)});
  }
  page.insert(page.end(), lines.begin(), lines.end());
  count += found;
  return true;
}

}  // namespace korven::audit_index
