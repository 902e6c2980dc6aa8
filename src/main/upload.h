// The share root's file API ("/api": listings and the copy of a server-side
// file into the share) and the browser upload ("/upload").
#pragma once

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "error.h"
#include "upload_limits.h"

namespace korven {

class AdminAuth;
class AuditLog;
class HttpExchange;

struct FileApiOptions {
  std::string share_root;
  AdminAuth* auth = nullptr;  // null: every token is unknown
  AuditLog* audit = nullptr;  // where refused tokens are counted; may be null
  // The address the console is reached under, for the links of uploads.
  std::function<std::string()> public_url;
  // The free space uploads leave on the share's file system.
  DiskReserve min_free;
  // What uploads may spool before their token is known; shared by every
  // copy of these options.
  std::shared_ptr<UnverifiedUploads> unverified = std::make_shared<UnverifiedUploads>(
      kDefaultUploadUnauthPerAddress, kDefaultUploadUnauthTotal);
  // Folders no upload and no copy may write into even where they lie in the
  // share root (the staged image archives): what korven installs on devices
  // must not be replaceable by an upload.
  std::vector<std::string> no_write_dirs = {};
};

// "/api". Needs a valid login token; "upload_local", which copies any file
// the server can read into the public share, needs an administrator.
boost::asio::awaitable<void> api_decoder(HttpExchange& ex, const FileApiOptions& options);

// "/upload": a multipart POST whose "file" part is stored in the share root.
// The body is parsed as it arrives and the file part goes straight to an
// unnamed file beside its destination, which only gets its name once the
// token has been accepted; however the request ends before that, nothing
// of it stays on disk.
//
// The token is looked at as soon as it is known: in the query string or an
// "Authorization: Bearer" header before any of the body is read, in a form
// field as soon as that field is complete. A refused token ends the upload
// at once. Until a token is accepted the file may take only the budget of
// `unverified` (413 beyond it), and no upload takes the disk below
// `min_free` (507).
boost::asio::awaitable<void> uploadHandler(HttpExchange& ex, const FileApiOptions& options);

// `path` when, with "." and ".." resolved and the symbolic links among its
// existing parts followed, it lies within `root` (or is `root`).
Result<std::string> WithinRoot(const std::string& root, const std::string& path);

// An error when `path`, resolved the same way, lies within one of `dirs`
// (or is one of them).
Error OutsideDirs(const std::vector<std::string>& dirs, const std::string& path);

// The name an upload is stored under: the last element of the name the
// client sent, refused when it names no file of its own (".", "..", empty)
// or holds control bytes.
Result<std::string> UploadFileName(std::string_view sent);

}  // namespace korven
