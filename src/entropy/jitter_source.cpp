#include "entropy/jitter_source.h"

namespace entropy {
namespace {

// Periods are tried from 1 us upward in steps of at most 1.25x.  At a period
// the platform cannot keep up with, ticks arrive back to back and the loop
// never turns; beyond a few milliseconds no machine is worth waiting for.
constexpr unsigned first_period_us = 1;
constexpr unsigned longest_period_us = 4000;
// A period is kept only while at most 1 tick in 100 finds no turn.
constexpr std::uint32_t empty_per_hundred = 1;
// The start-up test: one window of samples at the period being probed.
constexpr std::uint32_t startup_samples = proportion_window;
// Once settled, the share of empty ticks is judged over this many ticks.  At
// a true rate of 0.7% a 1024-tick window goes over 1% one time in ten,
// which would lengthen a good period within most keys; over 4096 ticks that
// happens about one time in a hundred.
constexpr std::uint32_t settled_window = 4 * startup_samples;
// Once settled, a byte whose ticks find no turn more often than they find
// one is a storm: it is abandoned and harvested afresh at a longer period.
constexpr std::uint32_t storm_empty_per_byte = ticks_per_byte;

unsigned next_period(unsigned period_us) {
  const unsigned longer = period_us + period_us / 4;
  return longer > period_us ? longer : period_us + 1;
}

std::runtime_error health_failure() { return source_failure("timer jitter failed its health test"); }

std::runtime_error outpaced() {
  return source_failure("timer ticks outpace the busy loop at every period up to " +
                        std::to_string(longest_period_us) + " us");
}

}  // namespace

int jitter_source::next_byte() {
  if (period_us_ == 0) settle();
  for (;;) {
    const harvest h = harvest_byte_(period_us_, storm_empty_per_byte);
    count(h);
    if (!h.complete || too_many_empty()) lengthen();
    if (h.complete) {
      if (!health_.add_byte(h.byte)) throw health_failure();
      return h.byte;
    }
  }
}

// Probes from the shortest period up and keeps the first at which ticks
// leave the loop a turn and the start-up samples pass both health tests.
void jitter_source::settle() {
  bool failed_health = false;
  for (unsigned p = first_period_us; p <= longest_period_us; p = next_period(p)) {
    health_tests startup;
    if (probe(p, startup, failed_health)) {
      period_us_ = p;
      window_ticks_ = window_empty_ = 0;
      health_ = startup;  // the continuous tests go on from the start-up samples
      return;
    }
  }
  if (failed_health) throw health_failure();
  throw outpaced();
}

// Harvests the start-up samples at `period_us`; the bytes are discarded.
bool jitter_source::probe(unsigned period_us, health_tests& tests, bool& failed_health) {
  const std::uint32_t allowed = startup_samples * empty_per_hundred / 100;
  std::uint32_t empty_so_far = 0;
  for (std::uint32_t b = 0; b < startup_samples / ticks_per_byte; ++b) {
    const harvest h = harvest_byte_(period_us, allowed - empty_so_far);
    count(h);
    empty_so_far += h.empty;
    if (!h.complete) return false;
    if (!tests.add_byte(h.byte)) {
      failed_health = true;
      return false;
    }
  }
  return true;
}

void jitter_source::count(const harvest& h) {
  const std::uint32_t bits = h.complete ? ticks_per_byte : 0;
  ticks_ += bits;
  empty_ticks_ += h.empty;
  window_ticks_ += bits + h.empty;
  window_empty_ += h.empty;
}

bool jitter_source::too_many_empty() {
  if (window_ticks_ < settled_window) return false;
  const bool too_many = window_empty_ * 100 > window_ticks_ * empty_per_hundred;
  window_ticks_ = window_empty_ = 0;
  return too_many;
}

void jitter_source::lengthen() {
  period_us_ = next_period(period_us_);
  window_ticks_ = window_empty_ = 0;
  if (period_us_ > longest_period_us) throw outpaced();
}

}  // namespace entropy
