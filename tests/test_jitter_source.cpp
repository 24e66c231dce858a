// The period rules and health wiring of the source, on a scripted harvest.
#include "entropy/jitter_source.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <vector>

using entropy::harvest;
using entropy::jitter_source;

namespace {

const std::string health_message = "get_random(): timer jitter failed its health test";
const std::string outpace_message =
    "get_random(): timer ticks outpace the busy loop at every period up to 4000 us";

// Stands in for the timer: `empty_ticks(period, call)` says how many ticks of
// that byte find no turn; bytes come from `next` (a fair generator by default).
struct scripted_timer {
  std::function<std::uint32_t(unsigned, std::size_t)> empty_ticks = [](unsigned, std::size_t) {
    return 0u;
  };
  std::function<int()> next;
  std::vector<unsigned> periods;  // asked for, one per call
  std::vector<int> given;         // bytes of complete harvests, in order

  scripted_timer() {
    auto rng = std::make_shared<std::mt19937>(12345);
    next = [rng] { return static_cast<int>((*rng)() & 0xff); };
  }

  entropy::harvester harvester() {
    return [this](unsigned period_us, std::uint32_t allowed_empty) {
      const std::uint32_t e = empty_ticks(period_us, periods.size());
      periods.push_back(period_us);
      if (e > allowed_empty) return harvest{false, allowed_empty + 1, 0};  // the handler gives up
      given.push_back(next());
      return harvest{true, e, given.back()};
    };
  }

  std::size_t calls_at(unsigned p) const { return std::count(periods.begin(), periods.end(), p); }
};

std::vector<unsigned> distinct(const std::vector<unsigned>& periods) {
  std::vector<unsigned> d;
  for (unsigned p : periods)
    if (d.empty() || d.back() != p) d.push_back(p);
  return d;
}

std::string failure_of(jitter_source& source, int calls) {
  try {
    for (int k = 0; k < calls; ++k) source.next_byte();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no failure";
}

// The first byte of a source whose timer is clean at 1 us, which settles at
// 3 us; returns the calls the settling took.
std::size_t settle_clean(scripted_timer& timer, jitter_source& source) {
  source.next_byte();
  return timer.periods.size() - 1;
}

}  // namespace

TEST(JitterSource, SearchesUpwardFromOneMicrosecondAndSettlesTwoStepsAboveTheFirstCleanPeriod) {
  struct row {
    unsigned clean_from, settled;
  };
  // Periods go 1, 2, ..., 8, 10, 12, 15, 18, 22, 27, 33: steps of at most 1.25x.
  for (const row r : {row{1, 3}, row{9, 15}, row{20, 33}, row{100, 188}}) {
    scripted_timer timer;
    timer.empty_ticks = [r](unsigned p, std::size_t) { return p < r.clean_from ? 2u : 0u; };
    jitter_source source(timer.harvester());
    source.next_byte();
    EXPECT_EQ(source.status().period_us, r.settled) << "clean from " << r.clean_from;
    // Looks from 1 us up to the first clean period, then the start-up test
    // at the settled one, with no harvest between.
    const auto tried = distinct(timer.periods);
    ASSERT_GE(tried.size(), 2u);
    EXPECT_EQ(tried.front(), 1u);
    EXPECT_EQ(tried.back(), r.settled);
    EXPECT_GE(tried[tried.size() - 2], r.clean_from);
    for (std::size_t k = 1; k + 1 < tried.size(); ++k) {
      EXPECT_GT(tried[k], tried[k - 1]);
      EXPECT_LE(tried[k], std::max(tried[k - 1] + 1, tried[k - 1] * 5 / 4)) << "steps of at most 1.25x";
    }
    for (unsigned p : tried) {
      if (p < r.clean_from) {
        EXPECT_EQ(timer.calls_at(p), 1u) << "a look ends at its first empty tick";
      }
    }
  }
}

TEST(JitterSource, ALookPassesOverAPeriodAtItsFirstEmptyTick) {
  // 1 us is clean but for one empty tick in the byte `at`: a look is 32 bytes.
  for (std::size_t at : {0u, 15u, 31u, 32u}) {
    scripted_timer timer;
    timer.empty_ticks = [at](unsigned p, std::size_t call) { return p == 1 && call == at ? 1u : 0u; };
    jitter_source source(timer.harvester());
    source.next_byte();
    const bool in_look = at < 32;
    EXPECT_EQ(timer.calls_at(1), in_look ? at + 1 : 32u) << "empty tick in byte " << at;
    EXPECT_EQ(source.status().period_us, in_look ? 4u : 3u) << "empty tick in byte " << at;
  }
}

TEST(JitterSource, StartUpAllowsTenEmptyTicksAndStopsAtTheEleventh) {
  // Clean from 1 us, so the start-up test runs at 3 us, after a 32-byte look.
  for (std::uint32_t n : {10u, 11u}) {
    scripted_timer timer;
    timer.empty_ticks = [n](unsigned p, std::size_t call) { return p == 3 && call < 32 + n ? 1u : 0u; };
    jitter_source source(timer.harvester());
    source.next_byte();
    EXPECT_EQ(source.status().period_us, n == 10 ? 3u : 4u) << n << " empty ticks";
    if (n == 11) {
      EXPECT_EQ(timer.calls_at(3), 11u) << "given up as soon as the limit is passed";
    }
  }
}

TEST(JitterSource, StartUpSamplesAreTestedAndNeverHandedOut) {
  scripted_timer timer;
  jitter_source source(timer.harvester());
  const int first = source.next_byte();
  const int second = source.next_byte();
  // 32 look bytes at 1 us, 128 start-up bytes at 3 us, then the bytes handed out.
  ASSERT_EQ(timer.given.size(), 32u + 128u + 2u);
  EXPECT_EQ(first, timer.given[160]);
  EXPECT_EQ(second, timer.given[161]);
  EXPECT_EQ(timer.calls_at(3), 130u);
  EXPECT_EQ(source.status().ticks, (32u + 128u + 2u) * 8u);
}

TEST(JitterSource, ContinuousTestsGoOnFromTheStartUpSamples) {
  // The start-up ends with 0x01 and five 0x00 (40 zeros); two more 0x00 make
  // 56 zeros in a row, past the cutoff of 55, only if the run carries over.
  scripted_timer timer;
  auto rng = std::make_shared<std::mt19937>(8);
  std::size_t call = 0;
  timer.next = [rng, &call] {
    ++call;  // 32 look bytes, then start-up bytes 33 to 160
    if (call >= 156) return 0;
    if (call == 155) return 1;
    return static_cast<int>((*rng)() & 0xff);
  };
  jitter_source source(timer.harvester());
  EXPECT_EQ(source.next_byte(), 0) << "48 zeros: still within the cutoff";
  EXPECT_EQ(failure_of(source, 1), health_message);
}

TEST(JitterSource, AStormAfterSettlingIsMoreEmptyTicksThanBits) {
  // Eight empty ticks in a byte still give the byte; nine abandon it, and a
  // fresh byte is harvested at the next period.
  for (std::uint32_t storm : {8u, 9u}) {
    scripted_timer timer;
    std::size_t storm_call = SIZE_MAX;
    timer.empty_ticks = [&storm_call, storm](unsigned, std::size_t call) {
      return call == storm_call ? storm : 0u;
    };
    jitter_source source(timer.harvester());
    settle_clean(timer, source);
    const entropy::jitter_status before = source.status();
    const std::size_t calls = timer.periods.size();
    storm_call = calls;
    const int b = source.next_byte();
    const entropy::jitter_status after = source.status();
    if (storm == 8) {
      EXPECT_EQ(timer.periods.size(), calls + 1);
      EXPECT_EQ(after.period_us, before.period_us);
      EXPECT_EQ(after.empty_ticks, before.empty_ticks + 8);
    } else {
      ASSERT_EQ(timer.periods.size(), calls + 2);
      EXPECT_EQ(timer.periods.back(), 4u) << "harvested afresh one step longer";
      EXPECT_EQ(after.period_us, 4u);
      EXPECT_EQ(after.empty_ticks, before.empty_ticks + 9) << "one past the allowance";
    }
    EXPECT_EQ(b, timer.given.back()) << "the byte comes from the last harvest";
    EXPECT_EQ(after.ticks, before.ticks + 8) << "only bits actually harvested count";
  }
}

TEST(JitterSource, AStormNearTheLongestPeriodEndsTheRunInsteadOfPassingIt) {
  // Clean from 2172 us: settled at 3393 us, whose next step (4241) is past the limit.
  scripted_timer timer;
  bool storm = false;
  timer.empty_ticks = [&storm](unsigned p, std::size_t) { return p < 2172 || storm ? 1000u : 0u; };
  jitter_source source(timer.harvester());
  source.next_byte();
  ASSERT_EQ(source.status().period_us, 3393u);
  storm = true;
  EXPECT_EQ(failure_of(source, 1), outpace_message);
  EXPECT_LE(*std::max_element(timer.periods.begin(), timer.periods.end()), 4000u);
}

TEST(JitterSource, SettledPeriodIsLengthenedOnlyWhenOverOneTickInAHundredFindsNoTurn) {
  // One empty tick on every `every`-th byte once settled.
  struct row {
    std::size_t every;
    int bytes;
    unsigned period;
  };
  // 1 in 9 ticks: judged when 4096 ticks are in, at the 455th byte after the
  // first (8 + 455 * 9 = 4103 ticks).  1 in 129 ticks is within the rule.
  for (const row r : {row{1, 454, 3}, row{1, 455, 4}, row{16, 2000, 3}}) {
    scripted_timer timer;
    std::size_t settled_at = SIZE_MAX;
    timer.empty_ticks = [&settled_at, r](unsigned, std::size_t call) {
      return call > settled_at && (call - settled_at) % r.every == 0 ? 1u : 0u;
    };
    jitter_source source(timer.harvester());
    settled_at = settle_clean(timer, source);
    for (int k = 0; k < r.bytes; ++k) source.next_byte();
    EXPECT_EQ(source.status().period_us, r.period) << "1 in " << r.every << ", " << r.bytes << " bytes";
  }
}

TEST(JitterSource, EachSettledWindowIsJudgedAfresh) {
  // A first window of 512 clean bytes (4096 ticks), then one empty tick in
  // every eighth byte: 1 in 65, over the rule within the second window, though
  // not over both windows taken together.
  scripted_timer timer;
  std::size_t settled_at = SIZE_MAX;
  timer.empty_ticks = [&settled_at](unsigned, std::size_t call) {
    return call > settled_at + 512 && call % 8 == 0 ? 1u : 0u;
  };
  jitter_source source(timer.harvester());
  settled_at = settle_clean(timer, source);
  for (int k = 0; k < 512; ++k) source.next_byte();
  ASSERT_EQ(source.status().period_us, 3u);
  for (int k = 0; k < 510; ++k) source.next_byte();
  EXPECT_EQ(source.status().period_us, 4u);
}

TEST(JitterSource, ReportsWhenNoPeriodGivesTheLoopATurn) {
  scripted_timer timer;
  timer.empty_ticks = [](unsigned, std::size_t) { return 1000u; };
  jitter_source source(timer.harvester());
  EXPECT_EQ(failure_of(source, 1), outpace_message);
  EXPECT_LE(timer.periods.back(), 4000u);
  EXPECT_GT(timer.periods.back() * 5 / 4 + 1, 4000u) << "every period up to the limit was tried";
}

TEST(JitterSource, HealthFailuresEndTheSource) {
  {
    scripted_timer stuck;  // constant bits at every period: the start-up test never passes
    stuck.next = [] { return 0xff; };
    jitter_source source(stuck.harvester());
    EXPECT_EQ(failure_of(source, 1), health_message);
  }
  {
    scripted_timer fading;  // healthy through start-up, then stuck at 0
    auto rng = std::make_shared<std::mt19937>(3);
    int calls = 0;
    fading.next = [rng, &calls] { return ++calls <= 200 ? static_cast<int>((*rng)() & 0xff) : 0; };
    jitter_source source(fading.harvester());
    for (int k = 0; k < 40; ++k) source.next_byte();  // bytes 161 to 200
    EXPECT_EQ(failure_of(source, 7), health_message) << "55 zeros in a row come within seven bytes";
  }
}

TEST(JitterSource, AFixedPeriodIsHarvestedWithoutSearchOrLengthening) {
  scripted_timer timer;
  timer.empty_ticks = [](unsigned, std::size_t call) { return call % 2 ? 50u : 0u; };
  jitter_source source(timer.harvester());
  source.fix_period(15);
  for (int k = 0; k < 1000; ++k) source.next_byte();
  EXPECT_EQ(distinct(timer.periods), std::vector<unsigned>{15u});
  EXPECT_EQ(timer.periods.size(), 1000u) << "no start-up samples and no byte given up";
  EXPECT_EQ(source.status().period_us, 15u);
}
