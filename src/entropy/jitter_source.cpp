#include "entropy/jitter_source.h"

namespace entropy {
namespace {

// Each rule below is small and rests on its own evidence, which lives in
// bench/results/entropy.md (the SP 800-90B assessments of each host, in
// the sections named here) and in the tick traces of tests/fixtures; the
// comments state the rules, the figures are there.

// Periods are tried from 1 us upward in steps of at most 1.25x.  At a period
// the platform cannot keep up with, ticks arrive back to back and the loop
// never turns; beyond a few milliseconds no machine is worth waiting for.
constexpr unsigned first_period_us = 1;
constexpr unsigned longest_period_us = 4000;

// An empty tick (no turn of the loop since the tick before) gives no bit, so
// what it costs is time, not entropy: periods with many empty ticks
// assessed as sound as those with few, the IID tests failed no more often
// than they failed /dev/urandom, and neither the empty share nor the
// loop's turn count told a failing sample apart ("Fixed periods, idle and
// busy" and "What a tick costs here" for each host, "The settling rule").
// So the cap on empty ticks is one of speed, and of the loop still turning
// freely: 5 empty ticks per 100 bits cost at most 5% of a bit's time, where
// the next period costs 25%, and the cap lets the source settle at the
// fastest periods whose bits assessed sound ("The period rule on this host").
constexpr std::uint32_t empty_per_hundred = 5;

// The start-up test: one window of samples at the period being settled, the
// same bits the adaptive proportion test judges, with at most the cap's
// share of empty ticks beside them.
constexpr std::uint32_t startup_samples = proportion_window;
constexpr std::uint32_t window_empty_allowed = startup_samples * empty_per_hundred / 100;

// The start-up test is also the search: from the shortest period up, each
// period's test is abandoned as soon as its empty ticks pass what it may
// still have, and the first period whose test completes and passes both
// health tests is kept, so a run completes one start-up test.  What a
// period may have grows from one byte's worth of empty ticks at its first
// byte to the whole test's allowance at its last: a period below the
// floor, whose ticks are mostly or all empty, is then given up within a
// byte or two instead of after the whole allowance (the cost of the search
// is in "The period rule on this host", under "Start-up").  A burst of
// empty ticks early in a test that would have ended within the cap moves
// the source one step on, no more.
constexpr std::uint32_t first_byte_empty_allowed = ticks_per_byte;

// Once settled, the empty share is judged over windows of the start-up
// test's size, each afresh, and a window lengthens the period by one step
// only past twice the start-up cap.  A host that preempts now and then
// stays far within it, and so does a period that passed its start-up test
// near the cap, whose windows would now and then go over the start-up cap
// itself and step the period up and back for nothing.  At twice the cap a
// bit still takes less time than at the next period (1.10 against 1.25),
// and the bits stayed sound at such shares ("Fixed periods, idle and busy"
// and "Periods, idle and busy (after the fix)").
constexpr std::uint32_t settled_window = startup_samples;
constexpr std::uint32_t settled_empty_per_hundred = 2 * empty_per_hundred;
constexpr std::uint32_t settled_empty_allowed = settled_window * settled_empty_per_hundred / 100;

// A byte whose ticks find no turn more often than they find one is a storm:
// it is abandoned and harvested afresh one step longer.
constexpr std::uint32_t storm_empty_per_byte = ticks_per_byte;

// Once a storm has passed, the period comes back down one step after this
// many windows in a row within the start-up cap, never below
// the start-up period: the shorter period's own start-up test allowed as
// much.  A period lengthened because its own share went over the cap is
// then tried again at most once in five windows.
constexpr std::uint32_t calm_windows = 4;

// At the longest period, and at a fixed period, storms are waited out, but
// a byte that takes this many empty ticks means the loop has all but
// stopped turning: the timer truly outpaces it.  A loaded machine still
// gives the loop turns between ticks this far apart.
constexpr std::uint32_t stalled_empty_per_byte = 1000 * ticks_per_byte;

unsigned next_period(unsigned period_us) {
  const unsigned longer = period_us + period_us / 4;
  return longer > period_us ? longer : period_us + 1;
}

bool is_longest(unsigned period_us) { return next_period(period_us) > longest_period_us; }

// Empty ticks a start-up test may have had once `samples` bits are in.
std::uint32_t startup_empty_allowed(std::uint32_t samples) {
  return first_byte_empty_allowed +
         (window_empty_allowed - first_byte_empty_allowed) * samples / startup_samples;
}

std::runtime_error health_failure() {
  return source_failure("timer jitter failed its health test");
}

std::runtime_error outpaced() {
  return source_failure("timer ticks outpace the busy loop at every period up to " +
                        std::to_string(longest_period_us) + " us");
}

}  // namespace

int jitter_source::next_byte() {
  if (fixed_) return next_fixed_byte();
  if (period_us_ == 0) settle();
  for (;;) {
    const bool longest = is_longest(period_us_);
    const harvest h =
        harvest_byte_(period_us_, longest ? stalled_empty_per_byte : storm_empty_per_byte);
    count(h);
    if (!h.complete) {
      if (longest) throw outpaced();
      lengthen();
      continue;
    }
    judge_window();
    if (!health_.add_byte(h.byte)) throw health_failure();
    return h.byte;
  }
}

void jitter_source::fix_period(unsigned period_us) {
  period_us_ = period_us;
  fixed_ = true;
}

int jitter_source::next_fixed_byte() {
  const harvest h = harvest_byte_(period_us_, stalled_empty_per_byte);
  count(h);
  if (!h.complete)
    throw source_failure("timer ticks outpace the busy loop at " + std::to_string(period_us_) +
                         " us");
  if (!health_.add_byte(h.byte)) throw health_failure();
  return h.byte;
}

// Runs the start-up test at each period from the shortest up and keeps the
// first whose test completes.
void jitter_source::settle() {
  bool failed_health = false;
  for (unsigned p = first_period_us; p <= longest_period_us; p = next_period(p)) {
    health_tests startup;
    if (startup_test(p, startup, failed_health)) {
      period_us_ = startup_period_us_ = p;
      window_ticks_ = window_empty_ = calm_ = 0;
      health_ = startup;  // the continuous tests go on from the start-up samples
      return;
    }
  }
  if (failed_health) throw health_failure();
  throw outpaced();
}

// Harvests the start-up samples at `period_us`, abandoning them as soon as
// their empty ticks pass what they may have had so far; the bytes are
// discarded.
bool jitter_source::startup_test(unsigned period_us, health_tests& tests, bool& failed_health) {
  std::uint32_t empty_so_far = 0;
  for (std::uint32_t bits = ticks_per_byte; bits <= startup_samples; bits += ticks_per_byte) {
    const harvest h = harvest_byte_(period_us, startup_empty_allowed(bits) - empty_so_far);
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
  ticks_ += bits + h.discarded;
  empty_ticks_ += h.empty;
  window_ticks_ += bits;
  window_empty_ += h.empty;
}

// At the end of each settled window: one step longer when it went over the
// settled cap, one step back down after `calm_windows` in a row within the
// start-up cap.
void jitter_source::judge_window() {
  if (window_ticks_ < settled_window) return;
  const std::uint32_t empty = window_empty_;
  window_ticks_ = window_empty_ = 0;
  if (empty > settled_empty_allowed) {
    if (!is_longest(period_us_)) lengthen();
    calm_ = 0;
  } else if (empty > window_empty_allowed) {
    calm_ = 0;
  } else if (period_us_ > startup_period_us_ && ++calm_ == calm_windows) {
    shorten();
  }
}

void jitter_source::lengthen() {
  period_us_ = next_period(period_us_);
  window_ticks_ = window_empty_ = calm_ = 0;
}

// One step down the same ladder of periods that led up from the start-up period.
void jitter_source::shorten() {
  unsigned shorter = startup_period_us_;
  while (next_period(shorter) < period_us_) shorter = next_period(shorter);
  period_us_ = shorter;
  window_ticks_ = window_empty_ = calm_ = 0;
}

}  // namespace entropy
