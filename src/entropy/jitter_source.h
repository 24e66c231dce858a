// The calling side of the timer-jitter source: settling the tick period,
// keeping it honest, and the health tests, over an injected per-byte harvest
// so that the rules can be tested without a timer.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "entropy/health.h"

namespace entropy {

inline constexpr std::uint32_t ticks_per_byte = 8;

// What one byte's harvest at a given period gave.
struct harvest {
  bool complete;        // eight bits are in `byte`
  std::uint32_t empty;  // ticks that found no loop turn since the tick before
  int byte;
  std::uint32_t discarded = 0;  // bits of a harvest given up, which are thrown away
};

// Harvests one byte at `period_us`, giving up once more than `allowed_empty`
// ticks find no turn.  Throws std::runtime_error when the timer cannot serve.
using harvester = std::function<harvest(unsigned period_us, std::uint32_t allowed_empty)>;

struct jitter_status {
  unsigned period_us = 0;   // tick period now in force; 0 before any byte
  std::uint64_t ticks = 0;  // ticks that gave a bit, start-up test and bits thrown away included
  std::uint64_t empty_ticks = 0;  // ticks that found no loop turn since the one before
};

// The failure report of the source: "get_random(): " and why.
inline std::runtime_error source_failure(const std::string& why) {
  return std::runtime_error("get_random(): " + why);
}

class jitter_source {
 public:
  explicit jitter_source(harvester harvest_byte) : harvest_byte_(std::move(harvest_byte)) {}

  // The next byte.  The first call settles the period with its start-up
  // test; later calls lengthen it in storms and bring it back down after
  // them.  Throws source_failure when no period works or a health test fails.
  int next_byte();
  // Harvests at `period_us` from now on, with no search, no start-up test and
  // no lengthening: for assessing the source at one period.  The continuous
  // health tests still run.
  void fix_period(unsigned period_us);
  jitter_status status() const { return {period_us_, ticks_, empty_ticks_}; }

 private:
  int next_fixed_byte();
  void settle();
  bool startup_test(unsigned period_us, health_tests& tests, bool& failed_health);
  void count(const harvest& h);
  void judge_window();
  void lengthen();
  void shorten();

  harvester harvest_byte_;
  unsigned period_us_ = 0;
  unsigned startup_period_us_ = 0;  // where the start-up test passed: the floor once settled
  bool fixed_ = false;
  health_tests health_;
  std::uint64_t ticks_ = 0;
  std::uint64_t empty_ticks_ = 0;
  std::uint32_t window_ticks_ = 0;  // bits of the window being judged
  std::uint32_t window_empty_ = 0;  // empty ticks beside them
  std::uint32_t calm_ = 0;          // windows in a row within the cap above the floor
};

}  // namespace entropy
