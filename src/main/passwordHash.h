// Password digests of the account store.
//
// New digests are scrypt (memory-hard, so a stolen account file cannot be
// tested on graphics cards at the rate a plain digest allows) with a random
// salt per digest, written in the self-describing text form
//
//   $scrypt$ln=14,r=8,p=1$<salt>$<hash>
//
// (salt 16 bytes, hash 32 bytes, both base64 without padding). With the
// default cost one digest takes about 50 ms and 16 MiB on the machines korven
// runs on; a digest records its own cost, so a later change of the default
// keeps old digests verifiable and they are replaced at their next login.
//
// Digests of earlier versions, 32 hex digits of MD5 over the password and the
// installation's salt, are still accepted; they are replaced at the next
// successful login.
//
// Digest work runs on whatever thread asks for it; at most a few computations
// run at once (the rest wait), which bounds the memory a burst of logins can
// take.
//
// Thread-safety: every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "error.h"

namespace korven {

struct ScryptCost {
  int log_n = 14;  // N = 2^log_n
  int r = 8;
  int p = 1;
  bool operator==(const ScryptCost&) const = default;
};

// A new digest of `password` in the scrypt form with a fresh random salt.
Result<std::string> HashPassword(std::string_view password, ScryptCost cost = {});

struct PasswordCheck {
  bool match = false;
  // The digest matched but should be replaced: an earlier form, or a cost
  // other than `current`.
  bool stale = false;
};

// Whether `password` matches the stored digest `stored` (either form; the MD5
// form with `legacy_salt`). Comparisons take the same time whatever bytes
// differ. A digest that is neither form, or that names a cost beyond what
// korven would ever make (a bound on the time and memory a hostile file can
// make a login take), matches nothing.
PasswordCheck CheckPassword(std::string_view password, std::string_view stored,
                            std::string_view legacy_salt, ScryptCost current = {});

// The digest of earlier versions: MD5 of the password and the salt as 32
// lower-case hex digits. Only for reading old files and for tests.
std::string LegacyPasswordDigest(std::string_view password, std::string_view salt);

}  // namespace korven
