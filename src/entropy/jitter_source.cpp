#include "entropy/jitter_source.h"

namespace entropy {
namespace {

// Each rule below is small and rests on its own evidence: the SP 800-90B
// assessments in bench/results/entropy.md of two hosts, a Xeon and an AMD
// EPYC virtual machine, and the tick traces in tests/fixtures.

// Periods are tried from 1 us upward in steps of at most 1.25x.  At a period
// the platform cannot keep up with, ticks arrive back to back and the loop
// never turns; beyond a few milliseconds no machine is worth waiting for.
constexpr unsigned first_period_us = 1;
constexpr unsigned longest_period_us = 4000;

// An empty tick (no turn of the loop since the tick before) gives no bit, so
// what it costs is time, not entropy: on the EPYC every fixed period from 12
// to 60 us assessed at 0.79 to 0.91 bits per tick, 12 us with 16-21% of its
// ticks empty in one study and 34-66% in another; on the Xeon 7 us assessed at 0.83 to 0.89 with 1.5-10.6%
// empty and 8 us at 0.82 to 0.88 with 2.4-3.7% (and up to 31% busy).  The
// IID tests failed in 1 of 6 samples at 7 us and 1 of 9 at 12 us on the
// Xeon, and in one sample of all those from 12 to 60 us on the EPYC (two a
// period), at the rate at which they failed /dev/urandom (about 1 in 30),
// and the empty share did not tell the failing samples apart (the one at
// 7 us had the fewest empty ticks, 1.5%).  Nor would the loop's turn count:
// its median was over a hundred at every period assessed on either host
// (the Xeon's about 83 turns a microsecond; in this machine's traces 139 at
// 12 us, 600 to 10,000 from 22 to 63 us), so no minimum of it separates a
// doubtful period.
// So the cap on empty ticks is one of speed, and of the loop still turning
// freely: up to 5 empty ticks per 100 bits cost at most 5% of a bit's time,
// where the next period costs 25%, and on both hosts the cap lets the source
// settle at the fastest periods whose bits assessed sound.
constexpr std::uint32_t empty_per_hundred = 5;

// The start-up test: one window of samples at the period being settled, the
// same 1024 bits the adaptive proportion test judges.  At most the cap's
// share of empty ticks beside them: 51.
constexpr std::uint32_t startup_samples = proportion_window;
constexpr std::uint32_t window_empty_allowed = startup_samples * empty_per_hundred / 100;

// The start-up test is also the search: from the shortest period up, each
// period's test is abandoned as soon as its empty ticks pass what it may
// still have, and the first period whose test completes and passes both
// health tests is kept, so a run completes one start-up test.  What a
// period may have grows from one byte's worth of empty ticks at its first
// byte to the whole test's 51 at its last: a period below the floor, whose
// ticks are mostly or all empty, is then given up within a byte or two
// instead of after 52 empty ticks.  Replayed on the EPYC's traces, the
// periods below the one settled on take 160 to 200 ticks this way, a fifth
// of the start-up test's, against 950 to 1000 at a flat 51; exec to the
// first byte is then about 1.16x the start-up test's own harvest.  A period
// just over the cap can still run most of a test before it is given up
// (the Xeon's 7 us at 5.8%).  A burst of empty ticks early in a test that
// would have ended within the cap moves the source one step on, no more.
constexpr std::uint32_t first_byte_empty_allowed = ticks_per_byte;

// Once settled, the empty share is judged over windows of the start-up
// test's size, each afresh, and a window lengthens the period by one step
// only past twice the start-up cap, 10 per 100 bits (102 of 1024).  A host
// that preempts now and then stays far within it (0 to 0.85% of ticks empty
// from 27 to 63 us in this machine's traces, idle and busy), and so does a
// period that passed its start-up test near the cap: the Xeon's 8 us had
// 2.4-3.7% of its ticks empty, and at 3.5% in pairs a window of 1024 bits
// goes over 5% about one time in twenty, which at 5% would step the period
// up and back for nothing.  At 10% a bit still takes less time than at the
// next period (1.10 against 1.25), and the bits stay sound: the Xeon's 7 and
// 8 us assessed at 0.81 to 0.89 with 7.6-49% of ticks empty (busy), the
// EPYC's 12 us at 0.79 or more with 16-66%.
constexpr std::uint32_t settled_window = startup_samples;
constexpr std::uint32_t settled_empty_per_hundred = 2 * empty_per_hundred;
constexpr std::uint32_t settled_empty_allowed = settled_window * settled_empty_per_hundred / 100;

// A byte whose ticks find no turn more often than they find one is a storm:
// it is abandoned and harvested afresh one step longer.
constexpr std::uint32_t storm_empty_per_byte = ticks_per_byte;

// Once a storm has passed, the period comes back down one step after this
// many windows in a row within the start-up cap (51 of 1024), never below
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
    throw source_failure("timer ticks outpace the busy loop at " + std::to_string(period_us_) + " us");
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
