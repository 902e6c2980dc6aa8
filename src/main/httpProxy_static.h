// A static file server for trees of files served under a URL path, independent of
// the HTTP library: it decides status, headers and which bytes to send; the
// server streams them.
#pragma once

#include <chrono>

#include "httpProxy_static_reply.h"
#include "httpProxy_static_types.h"

namespace korven {

// Decides the answer to `req` from `tree`; the path can never leave the
// tree's root. Only regular files and directories are served, and files are
// opened without blocking, so a FIFO or a device file cannot stall the
// caller. A directory listing, which takes as long as the directory is
// large, is left to CompleteListing: callers on I/O threads run that
// elsewhere.
StaticReply ServeStatic(const StaticTree& tree, const StaticRequest& req);
// Writes the listing that `reply.listing_dir` names.
void CompleteListing(const StaticTree& tree, StaticReply& reply);

// How long a small file must have gone unchanged before its content is kept
// in memory between requests (2 s; tests shorten it).
void SetStaticCacheMinAge(std::chrono::milliseconds age);

}  // namespace korven
