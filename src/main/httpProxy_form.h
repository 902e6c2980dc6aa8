// Form fields of a request: the query and, for POST, PUT and PATCH with a
// URL-encoded body, the body's fields, which come before the query's.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

namespace korven {

class Form {
 public:
  // Pairs that cannot be decoded are skipped; `err` (if given) receives the
  // first such problem.
  static Form Parse(std::string_view raw_query, std::string_view method,
                    std::string_view content_type, std::string_view body, Error* err = nullptr);
  static Form ParseQuery(std::string_view raw_query, Error* err = nullptr);

  // The first value, or "" when the field is absent; valid while the form lives.
  const std::string& Get(const std::string& key) const;
  bool Has(const std::string& key) const { return values_.count(key) > 0; }
  const std::vector<std::string>& Values(const std::string& key) const;
  bool empty() const { return values_.empty(); }
  const std::map<std::string, std::vector<std::string>>& all() const { return values_; }
  void Add(std::string key, std::string value) {
    values_[std::move(key)].push_back(std::move(value));
  }
  // The field's one value from now on.
  void Set(const std::string& key, std::string value) { values_[key] = {std::move(value)}; }

 private:
  std::map<std::string, std::vector<std::string>> values_;
};

// Whether the form field named `key` (any letter case) may carry a secret:
// password, oldpwd, newpwd, token, and any name with "password", "pwd",
// "secret" or "token" in it. Such values never reach a log line or the
// audit trail.
bool IsSecretField(std::string_view key);

// `target` with the values of the secret fields replaced, for logging.
std::string RedactUri(std::string_view target);

}  // namespace korven
