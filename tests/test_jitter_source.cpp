// The period rules and health wiring of the source, on a scripted harvest.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "entropy/jitter_source.h"

using entropy::harvest;
using entropy::jitter_source;

namespace {

const std::string health_message = "get_random(): timer jitter failed its health test";
const std::string outpace_message =
    "get_random(): timer ticks outpace the busy loop at every period up to 4000 us";

// The periods the source may use, 1 us upward in steps of at most 1.25x.
const std::vector<unsigned> ladder = {
    1,  2,  3,   4,   5,   6,   7,   8,   10,  12,  15,  18,  22,   27,   33,   41,   51,   63,
    78, 97, 121, 151, 188, 235, 293, 366, 457, 571, 713, 891, 1113, 1391, 1738, 2172, 2715, 3393};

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

// The first byte of a source whose timer is clean from 1 us, which settles
// there; returns the number of harvests before the one that gave the byte.
std::size_t settle_clean(scripted_timer& timer, jitter_source& source) {
  source.next_byte();
  return timer.periods.size() - 1;
}

// Bytes asked for until the period in force changes, at most `limit`.
int bytes_until_period_changes(jitter_source& source, int limit) {
  const unsigned before = source.status().period_us;
  for (int k = 1; k <= limit; ++k) {
    source.next_byte();
    if (source.status().period_us != before) return k;
  }
  return -1;
}

constexpr std::uint32_t dead = 1000;  // a byte's ticks at a period the loop cannot keep up with
// The harvest that gives the first byte of a source clean from 1 us: the
// first of its first settled window.
constexpr std::size_t after_startup = 128;

}  // namespace

TEST(JitterSource, SettlesAtTheFirstPeriodWhoseStartUpTestPassesAfterOneHarvestAtEachBelow) {
  struct row {
    unsigned clean_from, settled;
  };
  for (const row r : {row{1, 1}, row{9, 10}, row{20, 22}, row{100, 121}}) {
    scripted_timer timer;
    timer.empty_ticks = [r](unsigned p, std::size_t) { return p < r.clean_from ? dead : 0u; };
    jitter_source source(timer.harvester());
    source.next_byte();
    EXPECT_EQ(source.status().period_us, r.settled) << "clean from " << r.clean_from;
    const auto tried = distinct(timer.periods);
    const auto upto = std::find(ladder.begin(), ladder.end(), r.settled) + 1;
    EXPECT_EQ(tried, std::vector<unsigned>(ladder.begin(), upto)) << "clean from " << r.clean_from;
    for (unsigned p : tried) {
      if (p < r.clean_from) {
        EXPECT_EQ(timer.calls_at(p), 1u) << "a dead period costs one harvest";
      }
    }
    // One start-up test of 128 bytes, then the byte handed out.
    EXPECT_EQ(timer.calls_at(r.settled), 129u);
  }
}

TEST(JitterSource, StartUpAllowsOneBytesEmptyTicksAtFirstGrowingToFivePerHundredBits) {
  // Empty ticks in one byte of the start-up test at 1 us; a test that goes
  // over moves on to 2 us at once.  The allowance after k bits is
  // 8 + 43k/1024: 8 at the first byte, 29 at the 64th (512 bits), 51 at the
  // 128th (5 per 100 of 1024 bits).
  struct row {
    std::size_t byte;
    std::uint32_t empty;
    bool passes;
  };
  for (const row r : {row{0, 8, true}, row{0, 9, false}, row{63, 29, true}, row{63, 30, false},
                      row{127, 51, true}, row{127, 52, false}}) {
    scripted_timer timer;
    timer.empty_ticks = [r](unsigned p, std::size_t call) {
      return p == 1 && call == r.byte ? r.empty : 0u;
    };
    jitter_source source(timer.harvester());
    source.next_byte();
    const std::string what =
        std::to_string(r.empty) + " empty ticks in byte " + std::to_string(r.byte);
    EXPECT_EQ(source.status().period_us, r.passes ? 1u : 2u) << what;
    EXPECT_EQ(timer.calls_at(1), r.passes ? 129u : r.byte + 1) << what << ": given up at once";
  }
  // Empty ticks add up against the allowance: one in every byte passes it
  // at the 13th (13 > 8 + 43 * 104 / 1024), one in every second byte at the
  // 47th byte (24 > 8 + 43 * 376 / 1024), one in every third (43 in all) never.
  struct spread {
    std::size_t every, calls;
    unsigned settled;
  };
  for (const spread r : {spread{1, 13, 2}, spread{2, 47, 2}, spread{3, 129, 1}}) {
    scripted_timer timer;
    timer.empty_ticks = [r](unsigned p, std::size_t call) {
      return p == 1 && call % r.every == 0 ? 1u : 0u;
    };
    jitter_source source(timer.harvester());
    source.next_byte();
    EXPECT_EQ(timer.calls_at(1), r.calls) << "one empty tick in " << r.every << " bytes";
    EXPECT_EQ(source.status().period_us, r.settled) << "one empty tick in " << r.every << " bytes";
  }
}

TEST(JitterSource, StartUpSamplesAreTestedAndNeverHandedOut) {
  scripted_timer timer;
  jitter_source source(timer.harvester());
  const int first = source.next_byte();
  const int second = source.next_byte();
  // 128 start-up bytes at 1 us, then the bytes handed out.
  ASSERT_EQ(timer.given.size(), 128u + 2u);
  EXPECT_EQ(first, timer.given[128]);
  EXPECT_EQ(second, timer.given[129]);
  EXPECT_EQ(timer.calls_at(1), 130u);
  EXPECT_EQ(source.status().ticks, (128u + 2u) * 8u);
}

TEST(JitterSource, ContinuousTestsGoOnFromTheStartUpSamples) {
  // The start-up ends with 0x01 and five 0x00 (40 zeros); two more 0x00 make
  // 56 zeros in a row, past the cutoff of 55, only if the run carries over.
  scripted_timer timer;
  auto rng = std::make_shared<std::mt19937>(8);
  std::size_t call = 0;
  timer.next = [rng, &call] {
    ++call;  // start-up bytes 1 to 128
    if (call >= 124) return 0;
    if (call == 123) return 1;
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
      EXPECT_EQ(timer.periods.back(), 2u) << "harvested afresh one step longer";
      EXPECT_EQ(after.period_us, 2u);
      EXPECT_EQ(after.empty_ticks, before.empty_ticks + 9) << "one past the allowance";
    }
    EXPECT_EQ(b, timer.given.back()) << "the byte comes from the last harvest";
    EXPECT_EQ(after.ticks, before.ticks + 8) << "only bits actually harvested count";
  }
}

TEST(JitterSource, AtTheLongestPeriodStormsAreWaitedOutAndOnlyAStalledLoopEndsTheRun) {
  // Clean from 2715 us; a storm there lengthens to 3393 us, whose next step
  // (4241) is past the limit: there a byte may take up to 8000 empty ticks.
  struct row {
    std::uint32_t storm;
    bool ends;
  };
  for (const row r : {row{9, false}, row{8000, false}, row{8001, true}}) {
    scripted_timer timer;
    bool storm = false;
    timer.empty_ticks = [&storm, r](unsigned p, std::size_t) {
      return p < 2715 ? dead : storm ? r.storm : 0u;
    };
    jitter_source source(timer.harvester());
    source.next_byte();
    ASSERT_EQ(source.status().period_us, 2715u);
    storm = true;
    const std::string failure = failure_of(source, 3);
    EXPECT_EQ(failure, r.ends ? outpace_message : "no failure") << r.storm << " empty ticks a byte";
    EXPECT_EQ(*std::max_element(timer.periods.begin(), timer.periods.end()), 3393u);
    EXPECT_EQ(source.status().period_us, 3393u);
  }
}

TEST(JitterSource, SettledWindowsOfTheStartUpTestsSizeLengthenOnlyPastTenPerHundredBits) {
  // One empty tick in each of the first `empty` bytes of every 128-byte
  // window after settling at 1 us: 102 (10 per 100 bits, twice the start-up
  // cap) is within the settled cap however long it goes on; 103 lengthen at
  // the window's last byte, not before.
  struct row {
    std::size_t empty;
    int bytes;
    unsigned period;
  };
  for (const row r : {row{102, 128 * 30, 1}, row{103, 127, 1}, row{103, 128, 2}}) {
    scripted_timer timer;
    timer.empty_ticks = [r](unsigned, std::size_t call) {
      return call >= after_startup && (call - after_startup) % 128 < r.empty ? 1u : 0u;
    };
    jitter_source source(timer.harvester());
    for (int k = 0; k < r.bytes; ++k) source.next_byte();
    EXPECT_EQ(source.status().period_us, r.period)
        << r.empty << " a window, " << r.bytes << " bytes";
  }
}

TEST(JitterSource, AfterThePeriodIsLengthenedTheShareIsJudgedOverAFreshWindow) {
  // 90 empty ticks in the first 104 bytes of a window, then a storm
  // lengthens to 2 us.  There 20 more in the next 20 bytes would put a
  // window carried over past the cap of 102, and a window judged before it
  // is whole would lengthen after 103 in its first 127 bytes.
  scripted_timer timer;
  timer.empty_ticks = [](unsigned p, std::size_t call) -> std::uint32_t {
    if (call < after_startup) return 0;
    const std::size_t k = call - after_startup;  // harvests since settling
    if (p == 1) return k >= 14 && k < 104 ? 1 : k == 104 ? 9 : 0;
    const std::size_t w = k - 105;  // at 2 us, from the first harvest of the fresh window
    return w < 20 || (w >= 128 && w < 128 + 103) ? 1 : 0;
  };
  jitter_source source(timer.harvester());
  for (int k = 0; k < 105; ++k) source.next_byte();
  ASSERT_EQ(source.status().period_us, 2u) << "the storm lengthened";
  for (int k = 0; k < 127; ++k) source.next_byte();
  EXPECT_EQ(source.status().period_us, 2u) << "20 empty ticks in the fresh window are within it";
  for (int k = 0; k < 127; ++k) source.next_byte();
  EXPECT_EQ(source.status().period_us, 2u) << "103 empty ticks, but the window is not yet whole";
  source.next_byte();
  EXPECT_EQ(source.status().period_us, 3u) << "a whole window over the cap";
}

TEST(JitterSource, ThePeriodComesBackDownAfterFourCalmWindowsInARowNeverBelowTheStartUpPeriod) {
  // Two storms take the source from 1 to 3 us.  After them: three calm
  // windows at 3 us, one of 103 empty ticks (over the settled cap), and at
  // 4 us one of 60 (within the settled cap, over the start-up cap, so not
  // calm); the rest is clean.
  scripted_timer timer;
  std::size_t empty_from = SIZE_MAX, empty_count = 0;
  timer.empty_ticks = [&](unsigned, std::size_t call) -> std::uint32_t {
    if (call == after_startup || call == after_startup + 1) return 9;
    return call >= empty_from && call < empty_from + empty_count ? 1 : 0;
  };
  jitter_source source(timer.harvester());
  source.next_byte();  // two storms, then the byte at 3 us: the first of a window
  ASSERT_EQ(source.status().period_us, 3u);
  for (int k = 0; k < 3 * 128 - 1; ++k) source.next_byte();
  empty_from = timer.periods.size();
  empty_count = 103;
  EXPECT_EQ(bytes_until_period_changes(source, 128), 128)
      << "a window over the cap after three calm ones";
  EXPECT_EQ(source.status().period_us, 4u);
  empty_from = timer.periods.size();
  empty_count = 60;
  EXPECT_EQ(bytes_until_period_changes(source, 1000), 5 * 128)
      << "calm counts afresh after the lengthening and after a window over the start-up cap";
  EXPECT_EQ(source.status().period_us, 3u) << "one step at a time";
  EXPECT_EQ(bytes_until_period_changes(source, 1000), 4 * 128);
  EXPECT_EQ(source.status().period_us, 2u);
  EXPECT_EQ(bytes_until_period_changes(source, 1000), 4 * 128);
  EXPECT_EQ(source.status().period_us, 1u);
  EXPECT_EQ(bytes_until_period_changes(source, 3000), -1) << "never below the start-up period";
}

TEST(JitterSource, ReportsWhenNoPeriodGivesTheLoopATurn) {
  scripted_timer timer;
  timer.empty_ticks = [](unsigned, std::size_t) { return dead; };
  jitter_source source(timer.harvester());
  EXPECT_EQ(failure_of(source, 1), outpace_message);
  EXPECT_EQ(timer.periods, ladder) << "every period up to the limit, one harvest each";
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
    for (int k = 0; k < 72; ++k) source.next_byte();  // bytes 129 to 200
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

TEST(JitterSource, AtAFixedPeriodTheContinuousTestsStillRun) {
  // No start-up test at a fixed period, but a source stuck at one value
  // fails the repetition count test (55 equal bits) at its seventh byte.
  for (int stuck : {0x00, 0xff}) {
    scripted_timer timer;
    timer.next = [stuck] { return stuck; };
    jitter_source source(timer.harvester());
    source.fix_period(15);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(source.next_byte(), stuck);
    EXPECT_EQ(failure_of(source, 1), health_message) << "stuck at " << stuck;
  }
}
