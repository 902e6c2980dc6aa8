// The Android instances one account holds a grant for, each with the end of
// its grant, as one value that never changes once made. The rights manager
// makes a new one whenever the account's grants change and hands it on;
// readers on other threads keep whichever one they loaded, with no lock.
// Whether a grant is still running is decided when asked, from its end, so a
// grant that ends takes effect without anybody making a new view.
//
// Thread-safety: immutable after construction.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korven {

class GrantView {
 public:
  // Instance identifier and the grant's end in Unix seconds (0: never); the
  // grants' store holds one record per identifier.
  using Grant = std::pair<std::string, int64_t>;

  GrantView() = default;
  explicit GrantView(std::vector<Grant> grants) : grants_(std::move(grants)) {
    std::sort(grants_.begin(), grants_.end());
  }

  // Whether the grant of `id` is running at `now`: it exists and has not
  // reached its end.
  bool Allows(std::string_view id, int64_t now) const {
    auto it = std::lower_bound(grants_.begin(), grants_.end(), id,
                               [](const Grant& g, std::string_view key) { return g.first < key; });
    if (it == grants_.end() || it->first != id) return false;
    return it->second == 0 || now < it->second;
  }
  const std::vector<Grant>& grants() const { return grants_; }

 private:
  std::vector<Grant> grants_;  // by identifier
};

using GrantViewPtr = std::shared_ptr<const GrantView>;

}  // namespace korven
