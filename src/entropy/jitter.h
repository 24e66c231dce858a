// Random bytes from the jitter between a busy loop and a real-time interval
// timer: at each tick the lowest bit of the loop's turn count becomes one bit.
#pragma once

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

}  // namespace entropy
