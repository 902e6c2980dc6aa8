// What a reader of the audit trail asks for: shared by the trail and its
// index, which sits below it.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_set>

namespace korven {

// What a reader asks for; empty texts and absent times do not filter.
struct AuditQuery {
  int64_t from = 0;        // Unix seconds, inclusive
  int64_t to = INT64_MAX;  // Unix seconds, inclusive
  std::string uname{};     // exactly
  std::string node{};      // one of the record's nodes
  // With `node`: its descendants too (resolved by the caller, once per
  // query), any of which a record may name.
  std::unordered_set<std::string> descendants{};
  // The record's act or event, or with a dot a prefix of "c.a.act".
  std::string act{};
  std::string outcome{};  // "ok" (code 0 or 200), "fail", or a code
  // What an operator may see: with `scoped`, only records of `scope_uname`
  // or naming one of `scope_nodes` (its groups' devices and what is under
  // them, resolved by the caller).
  bool scoped = false;
  std::string scope_uname{};
  std::unordered_set<std::string> scope_nodes{};
  int64_t page = 1;  // from 1
  int64_t limit = 20;
};

}  // namespace korven
