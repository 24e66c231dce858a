#include "keygen/command_line.h"

#include <cstdint>
#include <limits>

namespace keygen {
namespace {

// atoi's reading of `text`, or nothing when it leaves [lo, hi].  Digits past
// the range stop the reading at once, so no length of input can overflow.
std::optional<std::int64_t> read_decimal(const char* text, std::int64_t lo, std::int64_t hi) {
  const char* c = text;
  while (*c == ' ' || (*c >= '\t' && *c <= '\r')) ++c;
  const bool negative = *c == '-';
  if (*c == '-' || *c == '+') ++c;
  std::int64_t magnitude = 0;
  const std::int64_t limit = negative ? -lo : hi;
  for (; *c >= '0' && *c <= '9'; ++c) {
    magnitude = magnitude * 10 + (*c - '0');
    if (magnitude > limit) return std::nullopt;
  }
  return negative ? -magnitude : magnitude;
}

}  // namespace

std::optional<int> read_size(const char* text) {
  constexpr std::int64_t largest = std::numeric_limits<std::int32_t>::max() - 3;
  const auto bits = read_decimal(text, std::numeric_limits<std::int32_t>::min(), largest);
  if (!bits || *bits < 32) return std::nullopt;
  return static_cast<int>(*bits);
}

std::optional<std::uint32_t> read_exponent(const char* text) {
  const auto e = read_decimal(text, std::numeric_limits<std::int32_t>::min(),
                              std::numeric_limits<std::uint32_t>::max());
  if (!e) return std::nullopt;
  const auto pattern = static_cast<std::uint32_t>(*e);
  if (pattern == 0) return 0u;
  if (pattern == 1 || pattern % 2 == 0) return std::nullopt;
  return pattern;
}

}  // namespace keygen
