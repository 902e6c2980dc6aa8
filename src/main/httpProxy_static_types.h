// Content types and HTTP dates of served files.
#pragma once

#include <cstdint>
#include <string>

namespace korven {

// The content type for `name`'s extension, or "" when unknown.
std::string ContentTypeByExtension(const std::string& name);
// The content type guessed from the first bytes of a file.
std::string SniffContentType(const std::string& head);
// "Mon, 02 Jan 2006 15:04:05 GMT"
std::string HttpDate(int64_t unix_seconds);
// Parses the three HTTP date forms; -1 when it is none of them.
int64_t ParseHttpDate(const std::string& text);

}  // namespace korven
