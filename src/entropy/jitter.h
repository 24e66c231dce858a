// Random bytes from the jitter between a busy loop and a real-time interval
// timer: at each tick the lowest bit of the loop's turn count becomes one bit.
#pragma once

#include <atomic>
#include <cstdint>

#include "entropy/jitter_source.h"

namespace entropy {

// The next random byte, 0 to 255, harvested fresh from eight ticks.  The
// first call of a process settles the tick period and runs the start-up
// health test.  When the timer cannot serve, or the bits fail their health
// tests, it throws std::runtime_error whose text is the whole report.
int get_random();

// Harvests at `period_us` from now on, with no search: for assessment only.
void fix_period(unsigned period_us);

// What the source has settled on, for tools that report on it.
jitter_status status();

// One tick as the handler saw it, for traces of the source: the period it
// was harvested at and the loop's turns since the tick before (0: an empty
// tick).  The tick that only starts a harvest's first interval, and ticks
// after a harvest is complete or given up, are not recorded.
struct recorded_tick {
  std::uint32_t period_us;
  std::uint32_t turns;
};
// From now on the handler writes each tick into `ticks`, up to `capacity`
// of them; a null `ticks` stops the recording and keeps what it recorded
// readable.  For jitter-sample only.
void record_ticks(recorded_tick* ticks, std::uint32_t capacity);
// Ticks recorded so far, and those that came after the buffer was full.
std::uint32_t ticks_recorded();
std::uint32_t ticks_not_recorded();

// What the handler keeps of one harvest besides the loop's turn count.
struct tick_state {
  std::uint32_t counter = 0;  // ticks that gave a bit
  std::uint32_t value = 0;    // those bits, the oldest highest
  std::uint32_t empty = 0;    // ticks that found no turn
  bool started = false;       // the tick that starts the first full interval has come
  bool abandoned = false;     // more than the allowed empty ticks came
};

// The handler's work at one tick, `turns` being the loop's turns since the
// tick before; the caller resets the count when `turns_taken` is set.  Kept
// apart from the shared state so that its rules can be tested.
struct tick_outcome {
  tick_state state;
  bool turns_taken;
};
tick_outcome after_tick(tick_state s, std::uint32_t turns, std::uint32_t empty_limit);

// Shared between get_random and its SIGALRM handler; visible for tests.
extern std::atomic<std::uint32_t> i;        // loop turns since the last tick
extern std::atomic<std::uint32_t> counter;  // ticks harvested in this call
extern std::atomic<std::uint32_t> value;    // bits harvested, the oldest highest

}  // namespace entropy
