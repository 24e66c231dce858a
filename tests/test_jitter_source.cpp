// The period rules and health wiring of the source, on a scripted harvest.
#include "entropy/jitter_source.h"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <vector>

using entropy::harvest;
using entropy::jitter_source;

namespace {

// Stands in for the timer: `empty_ticks(period, call)` says how many ticks of
// that byte find no turn; bytes come from `next` (a fair generator by default).
struct scripted_timer {
  std::function<std::uint32_t(unsigned, std::size_t)> empty_ticks = [](unsigned, std::size_t) {
    return 0u;
  };
  std::function<int()> next;
  std::vector<unsigned> periods;  // asked for, one per call

  scripted_timer() {
    auto rng = std::make_shared<std::mt19937>(12345);
    next = [rng] { return static_cast<int>((*rng)() & 0xff); };
  }

  // Fair bytes that are also kept in `given`, to see which ones come out.
  void record_bytes(std::vector<int>& given, unsigned seed) {
    auto rng = std::make_shared<std::mt19937>(seed);
    next = [rng, &given] {
      given.push_back(static_cast<int>((*rng)() & 0xff));
      return given.back();
    };
  }

  entropy::harvester harvester() {
    return [this](unsigned period_us, std::uint32_t allowed_empty) {
      const std::uint32_t e = empty_ticks(period_us, periods.size());
      periods.push_back(period_us);
      if (e > allowed_empty) return harvest{false, allowed_empty + 1, 0};  // the handler gives up
      return harvest{true, e, next()};
    };
  }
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

}  // namespace

TEST(JitterSource, SettlesAtTheFirstPeriodFromOneMicrosecondUpWithFewEmptyTicks) {
  scripted_timer timer;
  timer.empty_ticks = [](unsigned p, std::size_t) { return p < 20 ? 2u : 0u; };
  jitter_source source(timer.harvester());
  source.next_byte();

  EXPECT_EQ(source.status().period_us, 22u);
  const auto tried = distinct(timer.periods);
  ASSERT_GE(tried.size(), 2u);
  EXPECT_EQ(tried.front(), 1u);
  for (std::size_t k = 1; k < tried.size(); ++k) {
    EXPECT_GT(tried[k], tried[k - 1]);
    EXPECT_LE(tried[k], std::max(tried[k - 1] + 1, tried[k - 1] * 5 / 4)) << "steps of at most 1.25x";
  }
}

TEST(JitterSource, StartUpSamplesAreTestedAndNeverHandedOut) {
  scripted_timer timer;
  std::vector<int> given;
  timer.record_bytes(given, 99);
  jitter_source source(timer.harvester());
  const int first = source.next_byte();
  const int second = source.next_byte();

  ASSERT_EQ(given.size(), 1024u / 8 + 2);
  EXPECT_EQ(first, given[128]);
  EXPECT_EQ(second, given[129]);
  EXPECT_EQ(source.status().ticks, 1024u + 16u);
}

TEST(JitterSource, ProbeAllowsAtMostOneEmptyTickInAHundred) {
  // One empty tick on each of the first n bytes at 1 us: 10 of 1024 pass, 11 do not.
  for (std::uint32_t n : {10u, 11u}) {
    scripted_timer timer;
    timer.empty_ticks = [n](unsigned p, std::size_t call) { return p == 1 && call < n ? 1u : 0u; };
    jitter_source source(timer.harvester());
    source.next_byte();
    EXPECT_EQ(source.status().period_us, n == 10 ? 1u : 2u) << n << " empty ticks";
  }
}

TEST(JitterSource, AStormAfterSettlingLengthensThePeriodAndHarvestsAfresh) {
  scripted_timer timer;
  const std::size_t probe_calls = 128;
  timer.empty_ticks = [](unsigned p, std::size_t call) { return call == probe_calls && p == 1 ? 9u : 0u; };
  std::vector<int> given;
  timer.record_bytes(given, 7);
  jitter_source source(timer.harvester());
  const int b = source.next_byte();

  EXPECT_EQ(source.status().period_us, 2u);
  ASSERT_EQ(timer.periods.size(), probe_calls + 2);
  EXPECT_EQ(timer.periods.back(), 2u);
  EXPECT_EQ(b, given.back()) << "the byte comes from the fresh harvest";
}

TEST(JitterSource, SettledPeriodIsLengthenedOnlyWhenOverOneTickInAHundredFindsNoTurn) {
  // One empty tick on every `every`-th byte after the start-up probe.
  auto source_with = [](scripted_timer& timer, std::size_t every) {
    timer.empty_ticks = [every](unsigned, std::size_t call) {
      return call >= 128 && call % every == 0 ? 1u : 0u;
    };
    return jitter_source(timer.harvester());
  };
  {
    scripted_timer timer;  // 1 tick in 9: judged when 4096 ticks are in, at the 456th byte
    jitter_source source = source_with(timer, 1);
    for (int k = 0; k < 455; ++k) source.next_byte();
    EXPECT_EQ(source.status().period_us, 1u);
    source.next_byte();
    EXPECT_EQ(source.status().period_us, 2u);
  }
  {
    scripted_timer timer;  // 1 tick in 129 is within the rule
    jitter_source source = source_with(timer, 16);
    for (int k = 0; k < 2000; ++k) source.next_byte();
    EXPECT_EQ(source.status().period_us, 1u);
  }
}

TEST(JitterSource, ReportsWhenNoPeriodGivesTheLoopATurn) {
  scripted_timer timer;
  timer.empty_ticks = [](unsigned, std::size_t) { return 1000u; };
  jitter_source source(timer.harvester());
  EXPECT_EQ(failure_of(source, 1),
            "get_random(): timer ticks outpace the busy loop at every period up to 4000 us");
  EXPECT_LE(timer.periods.back(), 4000u);
  EXPECT_GT(timer.periods.back() * 5 / 4 + 1, 4000u) << "every period up to the limit was tried";
}

TEST(JitterSource, HealthFailuresEndTheSource) {
  const std::string health = "get_random(): timer jitter failed its health test";
  {
    scripted_timer stuck;  // constant bits at every period: the start-up test never passes
    stuck.next = [] { return 0xff; };
    jitter_source source(stuck.harvester());
    EXPECT_EQ(failure_of(source, 1), health);
  }
  {
    scripted_timer fading;  // healthy through start-up, then stuck at 0
    auto rng = std::make_shared<std::mt19937>(3);
    int calls = 0;
    fading.next = [rng, &calls] { return ++calls <= 200 ? static_cast<int>((*rng)() & 0xff) : 0; };
    jitter_source source(fading.harvester());
    for (int k = 0; k < 72; ++k) source.next_byte();  // bytes 129 to 200
    EXPECT_EQ(failure_of(source, 6), health) << "41 zeros in a row come within six bytes";
  }
}
