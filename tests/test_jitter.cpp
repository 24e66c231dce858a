// These run on the real timer.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "entropy/jitter.h"
#include "entropy/jitter_internal.h"

namespace {

struct sigaction alarm_disposition() {
  struct sigaction now {};
  sigaction(SIGALRM, nullptr, &now);
  return now;
}

}  // namespace

TEST(GetRandom, GivesBytesWithEveryBitVarying) {
  int ored = 0, anded = 0xff;
  for (int k = 0; k < 2000; ++k) {
    const int b = entropy::get_random();
    ASSERT_GE(b, 0);
    ASSERT_LE(b, 255);
    ored |= b;
    anded &= b;
  }
  EXPECT_EQ(ored, 0xff);
  EXPECT_EQ(anded, 0);
  const entropy::jitter_status s = entropy::status();
  EXPECT_GE(s.period_us, 1u);
  EXPECT_LE(s.period_us, 4000u);
  EXPECT_GE(s.ticks, 8u * 2000);
}

namespace {

// Calls get_random at a fixed period with garbage left in the shared state
// before each call, and gives 0 when every byte is the lowest bits of the
// eight ticks its call harvested, oldest highest, and no tick took its
// count from before the call; otherwise 1, saying why.
int every_call_from_zero() {
  constexpr std::uint32_t left_over_turns = 0x40000000;
  entropy::fix_period(40);  // no start-up search: its bytes are not checked
  std::vector<entropy::recorded_tick> trace(4096);
  for (int k = 0; k < 50; ++k) {
    entropy::i.store(left_over_turns);
    entropy::counter.store(5);
    entropy::value.store(0xffffff);
    entropy::record_ticks(trace.data(), static_cast<std::uint32_t>(trace.size()));
    const int byte = entropy::get_random();
    entropy::record_ticks(nullptr, 0);
    int bits = 0, harvested = 0;
    for (std::uint32_t t = 0; t < entropy::ticks_recorded(); ++t) {
      if (trace[t].turns >= left_over_turns) {
        std::fprintf(stderr, "call %d: a tick counted the turns from before it\n", k);
        return 1;
      }
      if (trace[t].turns == 0) continue;
      bits = (bits << 1) | static_cast<int>(trace[t].turns & 1);
      ++harvested;
    }
    if (harvested != 8 || byte != bits) {
      std::fprintf(stderr, "call %d: byte %d from %d ticks whose bits are %d\n", k, byte, harvested,
                   bits);
      return 1;
    }
  }
  return 0;
}

}  // namespace

TEST(GetRandom, StartsEveryCallFromZero) {
  // A tick count not started again harvests fewer than eight ticks, a value
  // not cleared keeps bits above the eight, a harvest not started afresh
  // takes the turns counted before it.  Checked before the health tests
  // could see any of it, in a process of its own (the period is fixed).
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::exit(every_call_from_zero()), testing::ExitedWithCode(0), "");
}

TEST(GetRandom, LeavesSigalrmIgnoredAndTheCallersTimerInForce) {
  const itimerval callers{{50, 0}, {100, 0}};
  ASSERT_EQ(setitimer(ITIMER_REAL, &callers, nullptr), 0);
  entropy::get_random();
  itimerval after{};
  ASSERT_EQ(getitimer(ITIMER_REAL, &after), 0);
  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);

  EXPECT_EQ(after.it_interval.tv_sec, 50);
  EXPECT_EQ(after.it_interval.tv_usec, 0);
  EXPECT_GT(after.it_value.tv_sec, 90);
  EXPECT_EQ(alarm_disposition().sa_handler, SIG_IGN);
}

TEST(GetRandom, HarvestsWithSigalrmBlockedAndKeepsTheCallersMask) {
  sigset_t alarm_only, before, after;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  ASSERT_EQ(sigprocmask(SIG_BLOCK, &alarm_only, &before), 0);
  const int b = entropy::get_random();
  sigprocmask(SIG_SETMASK, &before, &after);
  EXPECT_LE(b, 255);
  EXPECT_EQ(sigismember(&after, SIGALRM), 1);
}

TEST(GetRandom, FirstByteComesAfterAStartUpWindow) {
  // The first call of a process, whichever tests ran before this one in
  // it: in a process started afresh for this statement alone.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        entropy::get_random();
        const std::uint32_t ticks = entropy::status().ticks;
        std::fprintf(stderr, "%u ticks before the first byte\n", ticks);
        std::exit(ticks >= 1024u + 8u ? 0 : 1);
      },
      testing::ExitedWithCode(0), "ticks before the first byte");
}

TEST(GetRandom, SettledPeriodKeepsTicksWithoutATurnRare) {
  entropy::get_random();
  const entropy::jitter_status before = entropy::status();
  for (int k = 0; k < 3000; ++k) entropy::get_random();
  const entropy::jitter_status after = entropy::status();
  const double empty = static_cast<double>(after.empty_ticks - before.empty_ticks);
  const double bits = static_cast<double>(after.ticks - before.ticks);
  // A window of 1024 bits with more than 10 empty ticks per 100 bits
  // lengthens the period, and the windows after it hold fewer.
  EXPECT_LE(empty / bits, 0.10) << empty << " beside " << bits << " bits at " << after.period_us
                                << " us";
}

namespace {

using entropy::after_tick;
using entropy::tick_state;

// Feeds ticks with the given turn counts from a fresh harvest.
tick_state ticks(std::initializer_list<std::uint32_t> turns, std::uint32_t empty_limit = 8) {
  tick_state s;
  for (std::uint32_t t : turns) s = after_tick(s, t, empty_limit).state;
  return s;
}

}  // namespace

TEST(Handler, TheTickAfterArmingOnlyStartsTheFirstInterval) {
  const auto first = after_tick(tick_state{}, 7, 8);
  EXPECT_TRUE(first.state.started);
  EXPECT_EQ(first.state.counter, 0u);
  EXPECT_EQ(first.state.value, 0u);
  EXPECT_EQ(first.state.empty, 0u) << "no turn before the start tick is no empty tick";
  EXPECT_TRUE(first.turns_taken) << "the first interval counts from the start tick";
  EXPECT_EQ(ticks({0}).empty, 0u);
}

TEST(Handler, TakesTheLowestBitOfEachOfEightTicksOldestHighestAndNoNinth) {
  // Start tick, then turns whose lowest bits are 1 0 1 1 0 0 1 0 = 0xb2.
  const tick_state eight = ticks({5, 3, 2, 0xffffffff, 9, 4, 1000, 7, 6});
  EXPECT_EQ(eight.counter, 8u);
  EXPECT_EQ(eight.value, 0xb2u);
  const auto ninth = after_tick(eight, 1, 8);
  EXPECT_EQ(ninth.state.value, 0xb2u) << "a ninth tick never enters the byte";
  EXPECT_EQ(ninth.state.counter, 8u);
  EXPECT_FALSE(ninth.turns_taken);
}

TEST(Handler, EmptyTicksGiveNoBitAndOneBeyondTheAllowanceGivesUp) {
  // Start tick, a bit, then empty ticks against an allowance of 3.
  tick_state s = ticks({1, 1}, 3);
  for (std::uint32_t k = 1; k <= 3; ++k) {
    const auto out = after_tick(s, 0, 3);
    s = out.state;
    EXPECT_FALSE(out.turns_taken);
    EXPECT_EQ(s.empty, k);
    EXPECT_FALSE(s.abandoned) << k << " empty ticks are allowed";
  }
  s = after_tick(s, 0, 3).state;
  EXPECT_TRUE(s.abandoned);
  EXPECT_EQ(s.empty, 4u) << "exactly one empty tick past the allowance";
  for (std::uint32_t turns : {0u, 1u}) {
    const auto later = after_tick(s, turns, 3);
    EXPECT_EQ(later.state.empty, 4u) << "ticks after giving up are not counted";
    EXPECT_EQ(later.state.counter, 1u);
    EXPECT_EQ(later.state.value, 1u);
  }
}
