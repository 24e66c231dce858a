// These run on the real timer.
#include "entropy/jitter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>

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

TEST(GetRandom, StartsEveryCallFromZero) {
  // Left-over state would leave bits above bit 7 or too few ticks harvested.
  for (int k = 0; k < 200; ++k) {
    entropy::i.store(0x12345);
    entropy::counter.store(5);
    entropy::value.store(0xffffff);
    ASSERT_LE(entropy::get_random(), 255);
  }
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
  // Each test runs in a process of its own, so this is the first call.
  entropy::get_random();
  EXPECT_GE(entropy::status().ticks, 1024u + 8u);
}

TEST(GetRandom, SettledPeriodKeepsTicksWithoutATurnRare) {
  entropy::get_random();
  const entropy::jitter_status before = entropy::status();
  for (int k = 0; k < 3000; ++k) entropy::get_random();
  const entropy::jitter_status after = entropy::status();
  const double empty = static_cast<double>(after.empty_ticks - before.empty_ticks);
  const double all = empty + static_cast<double>(after.ticks - before.ticks);
  // The rule is at most about 1 in 100; twice that leaves room for the
  // windows in which the period is being lengthened.
  EXPECT_LE(empty / all, 0.02) << empty << " of " << all << " at " << after.period_us << " us";
}
