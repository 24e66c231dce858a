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

// What the source has settled on, for tools that report on it.
jitter_status status();

// Shared between get_random and its SIGALRM handler; visible for tests.
extern std::atomic<std::uint32_t> i;        // loop turns since the last tick
extern std::atomic<std::uint32_t> counter;  // ticks harvested in this call
extern std::atomic<std::uint32_t> value;    // bits harvested, the oldest highest

}  // namespace entropy
