// Any bytes as a customer-data file: the store opens it (or refuses it with
// an error), and a file it loaded saves and reloads to the same records.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "CustomerData.h"
#include "lgCoreLogger.h"
#include "yamlText.h"

namespace {

using json = nlohmann::json;

const std::string& ScratchDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/korven-store-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    return std::string(tmpl);
  }();
  return dir;
}

korven::StoreOptions Options() {
  korven::StoreOptions o;
  o.clock = [] { return int64_t{1'700'000'000}; };
  o.tick = std::chrono::hours(1);  // the save task never ticks during a run
  return o;
}

[[noreturn]] void Fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::abort();
}

std::string Dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// The saved file as a document whose record list is keyed by identifier.
json SavedDocument(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto doc = korven::ParseYamlText(text);
  if (!doc.ok()) Fail("saved file does not parse: " + doc.error().Message() + "\n" + text);
  json records = json::object();
  for (const json& r : (*doc)["data"]) {
    if (records.contains(r["id"].get<std::string>())) Fail("one identifier saved twice");
    records[r["id"].get<std::string>()] = r;
  }
  (*doc)["data"] = records;
  return *doc;
}

// Every record of `store` equals the saved one, and there are no others.
void ExpectRecords(korven::CDataManager& store, const json& saved) {
  std::set<std::string> kinds;
  for (const auto& [id, r] : saved["data"].items()) {
    kinds.insert(r["dtype"].get<std::string>());
    auto held = store.GetData(id);
    if (!held) Fail("record " + id + " missing");
    if (Dump(json(held->ToJson())) != Dump(r)) {
      Fail("record differs: held " + Dump(json(held->ToJson())) + " saved " + Dump(r));
    }
  }
  size_t count = 0;
  for (const std::string& kind : kinds) count += store.GetDataList(kind).first;
  if (count != saved["data"].size()) Fail("records not saved");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  korven::RUNTIME_LOG_LEVL = 0;
  const std::string& dir = ScratchDir();
  const std::string file = dir + "/CData.yaml";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  {
    std::ofstream out(file, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto loaded = korven::NewCDataManager(dir, "CData", Options());
  if (!loaded.ok()) return 0;                   // malformed text: refused with an error
  if (!(*loaded)->Store().decoded()) return 0;  // kept aside; the store starts empty
  if (korven::Error e = (*loaded)->SaveToYaml())
    Fail("a loaded store failed to save: " + e.Message());
  json first = SavedDocument(file);
  ExpectRecords(**loaded, first);

  auto reloaded = korven::NewCDataManager(dir, "CData", Options());
  if (!reloaded.ok()) Fail("saved file does not open: " + reloaded.error().Message());
  if (!(*reloaded)->Store().decoded()) Fail("saved file does not decode");
  ExpectRecords(**reloaded, first);
  if (korven::Error e = (*reloaded)->SaveToYaml()) Fail("second save failed: " + e.Message());
  if (Dump(SavedDocument(file)) != Dump(first)) Fail("second save differs from the first");
  return 0;
}
