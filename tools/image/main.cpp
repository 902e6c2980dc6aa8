// korven-image: stages container image archives for provisioning, so that
// images can be ready before devices need them, also on a server that never
// reaches the registry (offline installations).
//
// korven installs only archives in its image store (cache/images/) that match
// the record written when they were staged; this tool writes both, the same
// way korven does after a download.
#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "Util.h"
#include "dockerImage.h"
#include "flags.h"
#include "imageStore.h"
#include "lgCoreLogger.h"
#include "orbSDK.h"

using namespace korven;

namespace {

// Ends in a newline, so callers append it last or follow it directly with the flag help. It goes
// to stderr even when help was asked for, which leaves stdout to the resulting path.
constexpr const char* kUsage =
    "usage: korven-image pull [-cache DIR] REFERENCE\n"
    "       korven-image pull REFERENCE ARCHIVE\n"
    "       korven-image stage [-cache DIR] REFERENCE ARCHIVE\n"
    "\n"
    "REFERENCE is registry-host[:port]/repository[:tag].\n"
    "\n"
    "pull REFERENCE downloads the image into korven's image store, DIR/images/\n"
    "(DIR is korven's cache directory, cache/ in its working directory), as\n"
    "<tag>-<12 hex digits of the reference's SHA-256>.tar together with the\n"
    "record of its digests (.tar.record) that korven checks before it installs\n"
    "the archive on devices.\n"
    "\n"
    "pull REFERENCE ARCHIVE only writes the docker-load archive to ARCHIVE, for\n"
    "carrying to a server that cannot reach the registry.\n"
    "\n"
    "stage REFERENCE ARCHIVE checks ARCHIVE (one image, tagged REFERENCE, with\n"
    "its configuration and layers) and copies it into the image store with its\n"
    "record: on an offline server, this is how an archive brought from elsewhere\n"
    "becomes installable. Files put into the store by hand without a record,\n"
    "or into the share directory, are never installed.\n"
    "\n"
    "Run it as the user korven runs as, so that korven can read what it writes.\n";

// Turns "cache" into "cache/" and leaves "cache/" alone. An empty string stays empty, because
// adding a slash would turn a relative location into the filesystem root.
std::string WithSlash(std::string dir) {
  if (!dir.empty() && dir.back() != '/') dir.push_back('/');
  return dir;
}

// Parses `args` with a -cache flag; nullopt after printing what was wrong
// (the exit status in `status`).
std::optional<std::vector<std::string>> ParseWithCache(const char* command,
                                                       const std::vector<std::string>& args,
                                                       std::string* cache_dir, int* status) {
  FlagSet flags(std::string("korven-image ") + command);
  // Both callers pass in an empty string, so the default directory is set here and nowhere else.
  flags.String("cache", cache_dir, "cache/", "korven's cache directory");
  switch (flags.Parse(args)) {
    // Help is a successful outcome, yet it also returns nullopt: callers must stop on nullopt and
    // return `status` rather than take it for a failure.
    case FlagSet::Outcome::kHelp:
      fmt::print(stderr, "{}\n{}", kUsage, flags.Usage());
      *status = 0;
      return std::nullopt;
    case FlagSet::Outcome::kError:
      fmt::print(stderr, "korven-image: {}\n{}\n{}", flags.error(), kUsage, flags.Usage());
      *status = 2;
      return std::nullopt;
    case FlagSet::Outcome::kOk:
      break;
  }
  // Positional arguments are handed back uncounted, since pull accepts one or two and stage needs
  // exactly two.
  return flags.rest();
}

// Prints its own complaint on rejection, so callers just return 2. Both routes into the store pass
// through it before an ImageStore is created.
bool StageableReference(const std::string& ref) {
  if (ValidImageReference(ref)) return true;
  fmt::print(stderr,
             "korven-image: \"{}\" is not an image reference that provisioning accepts "
             "(registry-host[:port]/repository[:tag], lower-case repository)\n",
             ref);
  return false;
}

// The number of positional arguments picks the mode: one stages into the store, two write a plain
// archive file. Returns 0 on success, 1 when the download or staging fails, and 2 for bad usage or
// a bad reference.
int Pull(const std::vector<std::string>& args) {
  std::string cache_dir;
  int status = 0;
  auto rest = ParseWithCache("pull", args, &cache_dir, &status);
  if (!rest) return status;
  if (rest->empty() || rest->size() > 2) {
    fmt::print(stderr, "korven-image: pull needs REFERENCE and at most one ARCHIVE\n{}", kUsage);
    return 2;
  }
  const std::string& ref = (*rest)[0];

  if (rest->size() == 2) {
    // A looser test than StageableReference is enough here, because the result goes to a file of
    // the operator's choosing and gets no store record.
    if (!parseImageTag(ref)) {
      fmt::print(stderr,
                 "korven-image: \"{}\" is not an image reference: it names no registry host\n",
                 ref);
      return 2;
    }
    // The Error tests true when the download failed, so the success path continues below the
    // block.
    if (Error e = DownloadImg2Tar(ref, (*rest)[1])) {
      fmt::print(stderr, "korven-image: pulling {} failed: {}\n", ref, e.Message());
      return 1;
    }
    // Only the resulting path is printed to stdout by this function, so a script can capture it
    // while messages go to stderr.
    fmt::print("{}\n", (*rest)[1]);
    return 0;
  }

  if (!StageableReference(ref)) return 2;
  // The slash is added before ImageStoreDir sees the value, so "-cache /data/k" and "-cache
  // /data/k/" name the same store.
  ImageStore store(ImageStoreDir(WithSlash(cache_dir)));
  auto staged = store.Stage(ref, RegistryDownloader());
  // Check ok() before dereferencing: `*staged` is read only on success, and error() only on
  // failure.
  if (!staged.ok()) {
    fmt::print(stderr, "korven-image: pulling {} failed: {}\n", ref, staged.error().Message());
    return 1;
  }
  fmt::print("{}\n", *staged);
  return 0;
}

// Counterpart of Pull for an archive already on disk: it hands the store a file path where Pull
// hands it a downloader. Exit statuses follow the same scheme, 0, 1 or 2.
int Stage(const std::vector<std::string>& args) {
  std::string cache_dir;
  int status = 0;
  auto rest = ParseWithCache("stage", args, &cache_dir, &status);
  if (!rest) return status;
  if (rest->size() != 2) {
    fmt::print(stderr, "korven-image: stage needs REFERENCE and ARCHIVE\n{}", kUsage);
    return 2;
  }
  // Refers into `rest`, which must stay alive and unmodified until the last use below.
  const std::string& ref = (*rest)[0];
  if (!StageableReference(ref)) return 2;
  ImageStore store(ImageStoreDir(WithSlash(cache_dir)));
  auto staged = store.Import(ref, (*rest)[1]);
  if (!staged.ok()) {
    fmt::print(stderr, "korven-image: staging {} as {} failed: {}\n", (*rest)[1], ref,
               staged.error().Message());
    return 1;
  }
  fmt::print("{}\n", *staged);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Operator output: errors, warnings, progress and the archive's digest,
  // without source positions.
  RUNTIME_LOG_LEVL = LOG_LEVL_ERROR | LOG_LEVL_WARNING | LOG_LEVL_DEBUG | LOG_LEVL_INFO;
  KEY_LOG_MASK = 0;
  std::vector<std::string> args(argv + 1, argv + argc);
  // The empty test has to come first, as the comparisons after it read args[0].
  if (args.empty() || args[0] == "-h" || args[0] == "--help" || args[0] == "help") {
    fmt::print(stderr, "{}", kUsage);
    // The same text serves two cases: a missing command is a usage error (2), a request for help
    // is not (0).
    return args.empty() ? 2 : 0;
  }
  // Drops the command name, so "pull -cache d REF" reaches Pull as "-cache", "d", "REF".
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (args[0] == "pull") return Pull(rest);
  if (args[0] == "stage") return Stage(rest);
  fmt::print(stderr, "korven-image: unknown command \"{}\"\n{}", args[0], kUsage);
  return 2;
}
