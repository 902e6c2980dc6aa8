// Image references from requests, settings and the version service: parsing
// never crashes, a parsed reference written back out parses to the same
// parts, and a reference that provisioning accepts stays acceptable and names
// a plain file in the image store.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "dockerImage.h"
#include "orbSDK.h"

namespace {

void Check(bool ok, const char* what, const std::string& input) {
  if (ok) return;
  std::fprintf(stderr, "%s: [%s]\n", what, input.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string ref(reinterpret_cast<const char*>(data), size);
  auto tag = korven::parseImageTag(ref);
  (void)korven::ValidDigest(ref);
  const bool valid = korven::ValidImageReference(ref);
  Check(!valid || tag.has_value(), "accepted but not parsed", ref);
  if (!tag) return 0;
  (void)korven::getProtocol(*tag);

  const std::string written = tag->Host + "/" + tag->Name + ":" + tag->Version;
  auto again = korven::parseImageTag(written);
  Check(again.has_value(), "written form does not parse", ref);
  Check(again->Host == tag->Host && again->Name == tag->Name && again->Version == tag->Version,
        "written form parses to other parts", ref);

  auto [name, version] = korven::SplitSdkTag(tag->Version);
  if (tag->Version.find('_') != std::string::npos) {
    Check(name + "_" + version == tag->Version, "tag parts do not make the tag", ref);
  } else {
    Check(name == tag->Version && version == tag->Version, "tag without parts split", ref);
  }

  if (valid) {
    Check(korven::ValidImageReference(written), "written form of an accepted reference refused",
          ref);
    const std::string file = korven::StagedArchiveName(ref);
    Check(file.size() > 4 && file.ends_with(".tar"), "archive name without .tar", ref);
    Check(file.find('/') == std::string::npos && file != ".." && file[0] != '.' && file[0] != '-',
          "archive name is not a plain file name", ref);
    for (char c : file) {
      const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-';
      Check(plain, "archive name outside the safe alphabet", ref);
    }
  }
  return 0;
}
