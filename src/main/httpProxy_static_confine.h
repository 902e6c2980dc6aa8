// Where a path of a served tree really leads: the checks that keep a
// confined tree's answers inside its root when links point elsewhere.
#pragma once

#include <string>
#include <string_view>

namespace korven::static_files {

// `path` with every link resolved, or "" when it cannot be.
std::string RealPath(const std::string& path);
// Whether `path`, with its links resolved, lies below `real_root`.
bool ResolvesInside(const std::string& real_root, const std::string& path);
// The real path of `root`, remembered per thread while it names the same
// directory.
std::string RealRoot(const std::string& root);
// The kernel's name of the open file `fd`, or "" without /proc.
std::string KernelName(int fd);
// Whether the real path `real` is `real_root` or lies below it.
bool Below(std::string_view real_root, std::string_view real);
// Whether the open file `fd`, reached through `path`, lies below `real_root`.
bool OpenFileInside(const std::string& real_root, int fd, const std::string& path);

}  // namespace korven::static_files
