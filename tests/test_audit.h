// An audit trail for a test: under the test's directory, on the test's
// clock, synced only when the test asks.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "audit.h"

namespace korven::testing {

inline AuditOptions TestAuditOptions(const std::string& dir, UnixClock clock = UnixNow) {
  AuditOptions o;
  o.dir = dir + "/audit/";
  o.clock = std::move(clock);
  o.sync_period = std::chrono::milliseconds(0);
  return o;
}

}  // namespace korven::testing
