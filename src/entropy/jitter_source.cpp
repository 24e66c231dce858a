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
// The search takes a short look at each period and passes it over at its
// first tick without a turn: below the floor such ticks come within a few
// ticks, so the search costs little beside the start-up test.  They also
// come in bursts, so a look can fall between them near the floor: of 1000
// fresh runs on the machine assessed, a look of 128 ticks let 424 settle at
// 10 or 12 us, one of 256 ticks 46.
constexpr std::uint32_t look_ticks = 256;
// The first period that looks clean is still close to the floor: on the
// machine this was assessed on, periods one step above it failed the IID
// tests in some runs, and none two steps above it did
// (bench/results/entropy.md).  So the source settles two steps, about 1.5x,
// above it.
constexpr unsigned margin_steps = 2;
// The start-up test: one window of samples at the period being settled.
constexpr std::uint32_t startup_samples = proportion_window;
// Once settled, the share of empty ticks is judged over this many ticks.  At
// a true rate of 0.7% a 1024-tick window goes over 1% one time in ten,
// which would lengthen a good period within most keys; over 4096 ticks that
// happens about one time in a hundred.
constexpr std::uint32_t settled_window = 4 * startup_samples;
// Once settled, a byte whose ticks find no turn more often than they find
// one is a storm: it is abandoned and harvested afresh at a longer period.
constexpr std::uint32_t storm_empty_per_byte = ticks_per_byte;
// At a fixed period a storm is waited out, but a byte that takes this many
// empty ticks means the loop has all but stopped turning.
constexpr std::uint32_t fixed_empty_per_byte = 1000 * ticks_per_byte;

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
  if (fixed_) return next_fixed_byte();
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

void jitter_source::fix_period(unsigned period_us) {
  period_us_ = period_us;
  fixed_ = true;
}

int jitter_source::next_fixed_byte() {
  const harvest h = harvest_byte_(period_us_, fixed_empty_per_byte);
  count(h);
  if (!h.complete)
    throw source_failure("timer ticks outpace the busy loop at " + std::to_string(period_us_) + " us");
  if (!health_.add_byte(h.byte)) throw health_failure();
  return h.byte;
}

// Looks from the shortest period up for the first at which ticks leave the
// loop a turn, goes the margin above it, and keeps the first period from
// there whose start-up samples have few empty ticks and pass both health tests.
void jitter_source::settle() {
  unsigned p = first_period_us;
  while (p <= longest_period_us && !looks_clean(p)) p = next_period(p);
  for (unsigned k = 0; k < margin_steps; ++k) p = next_period(p);
  bool failed_health = false;
  for (; p <= longest_period_us; p = next_period(p)) {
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

// True when `look_ticks` ticks at `period_us` all find a turn; the bytes are
// discarded.
bool jitter_source::looks_clean(unsigned period_us) {
  for (std::uint32_t b = 0; b < look_ticks / ticks_per_byte; ++b) {
    const harvest h = harvest_byte_(period_us, 0);
    count(h);
    if (!h.complete || h.empty != 0) return false;
  }
  return true;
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
