// The YAML text of the data files: a reader into JSON values and a writer
// from them. The writer produces only what the reader reads back as the same
// value (apart from the reader's folding of mapping keys to lower case and
// text that is not UTF-8, which is written as U+FFFD); what it cannot write
// that way it refuses.
//
// Thread-safety: plain functions without shared state.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "error.h"

namespace korven {

// Mappings and lists nested deeper than this are neither read nor written.
// The YAML library itself gives up at about 500 levels; staying well below
// keeps every file we write readable.
inline constexpr int kYamlMaxDepth = 256;

// Parses YAML text into JSON values: mapping keys folded to lower case at every
// depth, plain scalars resolved to null, booleans and numbers, quoted scalars
// kept as text. Data files are refused (error, `*refused` set) when they
// hold anchors or aliases (an alias may stand for an exponentially large
// value) or nest deeper than kYamlMaxDepth; other errors are malformed text.
Result<nlohmann::json> ParseYamlText(std::string_view text, bool* refused = nullptr);

// Writes `doc` as block YAML with four-space indentation: objects keep their
// member order, empty containers are written [] and {}, text that a reader
// would take for another type is quoted, UTF-8 is written unescaped, and a
// key too long for a simple key gets the explicit "? " form. Error: `doc`
// nests deeper than kYamlMaxDepth.
Result<std::string> EmitYamlText(const nlohmann::ordered_json& doc);

// Whether mappings and lists nest more than `levels` deep in `v` (a scalar
// nests 0 levels, [] and [1] one). Recurses at most `levels` + 1 deep, so it
// is safe on values of any depth.
bool NestedDeeperThan(const nlohmann::json& v, int levels);
bool NestedDeeperThan(const nlohmann::ordered_json& v, int levels);

// `s` as the writer writes text and the reader reads it: every byte that does
// not belong to a valid UTF-8 sequence becomes U+FFFD (so a value read from a
// file is saved and read back unchanged).
std::string AsUtf8Written(std::string s);

// The number a plain scalar stands for ("12", "-0x1F", "1.5e3", ".inf"),
// or none.
std::optional<nlohmann::json> ParseYamlNumber(const std::string& s);

}  // namespace korven
