// korven-image: downloads a container image from its registry into the
// archive that provisioning uploads to the cores, so images can be staged
// before devices need them (for example on a server that reaches the registry
// only at times).
#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "Util.h"
#include "config.h"
#include "dockerImage.h"
#include "flags.h"
#include "lgCoreLogger.h"
#include "orbSDK.h"

using namespace korven;

namespace {

constexpr const char* kUsage =
    "usage: korven-image pull [flags] REFERENCE [ARCHIVE]\n"
    "\n"
    "Downloads REFERENCE (registry-host[:port]/repository[:tag]) into a\n"
    "docker-load archive. Without ARCHIVE the archive is placed in the share\n"
    "root under the name provisioning looks for (<tag>-<12 hex digits of the\n"
    "reference's SHA-256>.tar), the share root read from the server's\n"
    "main.yaml unless -share is given.\n";

std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  return dir;
}

int Pull(const std::vector<std::string>& args) {
  FlagSet flags("korven-image pull");
  std::string config_dir, share_dir, cache_dir;
  flags.String("config", &config_dir, "config/", "directory of the server's main.yaml");
  flags.String("share", &share_dir, "", "share root (default: from main.yaml, else share/)");
  flags.String("cache", &cache_dir, "cache/", "directory for the download in progress");
  switch (flags.Parse(args)) {
    case FlagSet::Outcome::kHelp:
      fmt::print(stderr, "{}\n{}", kUsage, flags.Usage());
      return 0;
    case FlagSet::Outcome::kError:
      fmt::print(stderr, "korven-image: {}\n{}\n{}", flags.error(), kUsage, flags.Usage());
      return 2;
    case FlagSet::Outcome::kOk:
      break;
  }
  const auto& rest = flags.rest();
  if (rest.empty() || rest.size() > 2) {
    fmt::print(stderr, "korven-image: pull needs REFERENCE and at most one ARCHIVE\n{}", kUsage);
    return 2;
  }
  const std::string& ref = rest[0];

  if (rest.size() == 2) {
    if (!parseImageTag(ref)) {
      fmt::print(stderr,
                 "korven-image: \"{}\" is not an image reference: it names no registry host\n",
                 ref);
      return 2;
    }
    if (Error e = DownloadImg2Tar(ref, rest[1])) {
      fmt::print(stderr, "korven-image: pulling {} failed: {}\n", ref, e.Message());
      return 1;
    }
    fmt::print("{}\n", rest[1]);
    return 0;
  }

  // Staging for provisioning: the reference must be one provisioning accepts.
  if (!ValidImageReference(ref)) {
    fmt::print(stderr,
               "korven-image: \"{}\" is not an image reference that provisioning accepts "
               "(registry-host[:port]/repository[:tag], lower-case repository)\n",
               ref);
    return 2;
  }
  if (share_dir.empty()) {
    ConfigStore config;
    config.SetFile(WithSlash(config_dir) + "main.yaml");
    if (std::filesystem::exists(config.File())) {
      Error e;
      if (!Load_MainConfig(config, &e)) {
        fmt::print(stderr, "korven-image: cannot read {}: {}\n", config.File(), e.Message());
        return 1;
      }
    }
    if (const char* v = std::getenv("KORVEN_SHARE_ROOT")) SHARE_ROOT = v;
    share_dir = SHARE_ROOT;
  }
  share_dir = WithSlash(share_dir);
  cache_dir = WithSlash(cache_dir);
  for (const std::string& dir : {share_dir, cache_dir}) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      fmt::print(stderr, "korven-image: cannot create directory {}: {}\n", dir, ec.message());
      return 1;
    }
  }
  auto staged = StageImageArchive(ref, share_dir, cache_dir, RegistryDownloader());
  if (!staged.ok()) {
    fmt::print(stderr, "korven-image: pulling {} failed: {}\n", ref, staged.error().Message());
    return 1;
  }
  const std::string& target = *staged;
  fmt::print("{}\n", target);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Operator output: errors, warnings, progress and the archive's digest,
  // without source positions.
  RUNTIME_LOG_LEVL = LOG_LEVL_ERROR | LOG_LEVL_WARNING | LOG_LEVL_DEBUG | LOG_LEVL_INFO;
  KEY_LOG_MASK = 0;
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    fmt::print(stderr, "{}", kUsage);
    return args.empty() ? 2 : 0;
  }
  if (args[0] != "pull") {
    fmt::print(stderr, "korven-image: unknown command \"{}\"\n{}", args[0], kUsage);
    return 2;
  }
  return Pull(std::vector<std::string>(args.begin() + 1, args.end()));
}
