/*
 * Writes and reads the text form of event ids and reads the heartbeat option, keeping no state.
 * Both parsers trim blanks and insist on plain digits before calling from_chars, so that call can
 * fail only on overflow. There they differ: an overflowing id is rejected, an overflowing
 * heartbeat becomes the cap.
 */
#include "sse_replay.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>
#include <random>

namespace korven {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool AllDigits(std::string_view s) {
  return !s.empty() &&
         std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

}  // namespace

std::string FormatEventId(std::string_view epoch, uint64_t seq) {
  return fmt::format("{}-{}", epoch, seq);
}

std::optional<EventId> ParseEventId(std::string_view text) {
  text = Trim(text);
  const size_t dash = text.find('-');
  // Splitting at the first dash is enough: "a-1-2" leaves "1-2" as the sequence, which fails the
  // digit check.
  if (dash == 0 || dash == std::string_view::npos) return std::nullopt;
  const std::string_view epoch = text.substr(0, dash), seq_text = text.substr(dash + 1);
  if (!std::all_of(epoch.begin(), epoch.end(), [](unsigned char c) { return std::isalnum(c); })) {
    return std::nullopt;
  }
  // from_chars would also take what follows a number, or a sign.
  if (!AllDigits(seq_text)) return std::nullopt;
  uint64_t seq = 0;
  auto [end, ec] = std::from_chars(seq_text.data(), seq_text.data() + seq_text.size(), seq);
  if (ec != std::errc() || end != seq_text.data() + seq_text.size()) return std::nullopt;
  return EventId{epoch, seq};
}

std::optional<int64_t> ParseHeartbeat(std::string_view text) {
  text = Trim(text);
  const bool negative = !text.empty() && text.front() == '-';
  if (negative || (!text.empty() && text.front() == '+')) text.remove_prefix(1);
  if (!AllDigits(text)) return std::nullopt;
  // The sign decides alone: "-0" and "-7" both give 5.
  if (negative) return kMinHeartbeat;
  // However many digits: a number too large for 64 bits is above the cap.
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc()) return kMaxHeartbeat;
  return std::clamp(n, kMinHeartbeat, kMaxHeartbeat);
}

std::string NewEventEpoch() {
  std::random_device device;
  // Two 32-bit draws fill the upper and lower half. Printed as 16 hex digits, the value passes
  // ParseEventId's alphanumeric check.
  const uint64_t value = (uint64_t{device()} << 32) ^ device();
  return fmt::format("{:016x}", value);
}

}  // namespace korven
