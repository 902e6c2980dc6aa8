// A setting that changes while requests run, apart from the settings file so
// that code handed one needs none of the others.
#pragma once

#include <mutex>
#include <shared_mutex>
#include <string>

namespace korven {

// A text setting that may be replaced while other threads read it.
class GuardedSetting {
 public:
  explicit GuardedSetting(std::string value) : value_(std::move(value)) {}
  std::string Get() const {
    std::shared_lock lock(mu_);
    return value_;
  }
  void Set(std::string value) {
    std::unique_lock lock(mu_);
    value_ = std::move(value);
  }

 private:
  mutable std::shared_mutex mu_;
  std::string value_;
};

}  // namespace korven
