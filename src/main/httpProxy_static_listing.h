// The HTML listing of a served directory.
#pragma once

#include <optional>
#include <string>

#include "httpProxy_static_reply.h"

namespace korven::static_files {

// The listing of `dir` as HTML; entries that would not be served are left
// out. Nullopt when the directory cannot be read.
std::optional<std::string> ListingHtml(const StaticTree& tree, const std::string& dir);

}  // namespace korven::static_files
