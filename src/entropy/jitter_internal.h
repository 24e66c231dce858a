// The SIGALRM handler's state and rules behind get_random, apart from the
// public face in jitter.h: only jitter.cpp and the tests include this.
#pragma once

#include <atomic>
#include <cstdint>

namespace entropy {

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

// Shared between get_random and its SIGALRM handler.
extern std::atomic<std::uint32_t> i;        // loop turns since the last tick
extern std::atomic<std::uint32_t> counter;  // ticks harvested in this call
extern std::atomic<std::uint32_t> value;    // bits harvested, the oldest highest

}  // namespace entropy
