// The period rule on real hosts' ticks: traces recorded on this project's
// machines with `jitter-sample --turns` (tests/fixtures/ticks-*.txt, made
// by bench/record-traces) and traces shaped like the Xeon host's of
// bench/results/entropy.md, replayed through the injected harvest.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "entropy/jitter_source.h"

using entropy::harvest;
using entropy::jitter_source;

namespace {

const std::string outpace_message =
    "get_random(): timer ticks outpace the busy loop at every period up to 4000 us";

// Each period's ticks in the order they came: the loop's turns since the
// tick before, 0 for an empty tick.
using trace = std::map<unsigned, std::vector<std::uint32_t>>;

// Reads jitter-sample's --turns format: "PERIOD: TURNS TURNS ...".
trace read_trace(const std::string& name) {
  std::ifstream in(std::string(TICK_TRACES) + "/ticks-" + name + ".txt");
  EXPECT_TRUE(in) << name;
  trace t;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    unsigned period = 0;
    char colon = 0;
    fields >> period >> colon;
    for (std::uint32_t turns; fields >> turns;) t[period].push_back(turns);
  }
  return t;
}

// How often empty ticks come, and in bursts of how many.
struct empties {
  double share;
  unsigned burst;
};

// A trace of `ticks` ticks a period: the Xeon's rate of turns a microsecond
// (bench/results/entropy.md, "The loop's count ran on from tick to tick"),
// and empty ticks in bursts as given, between which the non-empty runs have
// geometric lengths.
trace shaped_trace(const std::map<unsigned, empties>& shape, std::uint32_t seed,
                   std::size_t ticks = 20000) {
  std::mt19937 rng(seed);
  trace t;
  for (const auto& [period, e] : shape) {
    std::uniform_int_distribution<std::uint32_t> turns(period * 70, period * 96);
    const double start = e.share >= 1 ? 1 : e.share / (e.share + e.burst * (1 - e.share));
    std::bernoulli_distribution burst_starts(start);
    auto& out = t[period];
    while (out.size() < ticks) {
      if (burst_starts(rng)) {
        out.insert(out.end(), e.burst, 0u);
      } else {
        out.push_back(turns(rng));
      }
    }
    out.resize(ticks);
  }
  return t;
}

// The Xeon's empty shares, a middle sample of each period's
// (bench/results/entropy.md, "Periods, idle and busy (after the fix)");
// below the periods sampled there, mostly empty ticks.
trace xeon_idle() {
  return shaped_trace({{1, {1, 1}},
                       {2, {1, 1}},
                       {3, {1, 1}},
                       {4, {1, 1}},
                       {5, {1, 1}},
                       {6, {0.5, 8}},
                       {7, {0.058, 4}},
                       {8, {0.035, 2}},
                       {10, {0.0082, 1}},
                       {12, {0.004, 1}},
                       {15, {0.0012, 1}},
                       {18, {0.0003, 1}},
                       {22, {0.0001, 1}},
                       {27, {0.0001, 1}},
                       {33, {0.0001, 1}}},
                      7);
}
trace xeon_busy() {
  return shaped_trace({{1, {1, 1}},
                       {2, {1, 1}},
                       {3, {1, 1}},
                       {4, {1, 1}},
                       {5, {1, 1}},
                       {6, {0.5, 8}},
                       {7, {0.176, 4}},
                       {8, {0.221, 4}},
                       {10, {0.0102, 2}},
                       {12, {0.0076, 2}},
                       {15, {0.0044, 1}},
                       {18, {0.0023, 1}},
                       {22, {0.0023, 1}},
                       {27, {0.0009, 1}},
                       {33, {0.0006, 1}},
                       {41, {0.0013, 1}}},
                      11);
}

// Stands in for the timer by replaying a trace: a harvest at a period takes
// that period's next ticks (going round again at the end), as the handler
// takes them, and gives up at the first empty tick past its allowance.  A
// period beyond the trace's longest replays the longest, which is no worse.
struct replay {
  trace ticks;
  // Which of the trace's periods a harvest at a period replays; a storm can
  // be played by mapping a period to a shorter one.
  std::function<unsigned(unsigned)> played = [](unsigned p) { return p; };
  std::map<unsigned, std::size_t> next;
  std::vector<unsigned> periods;             // asked for, one per harvest
  std::map<unsigned, std::size_t> consumed;  // ticks taken at each period asked for

  explicit replay(trace t) : ticks(std::move(t)) {}

  entropy::harvester harvester() {
    return [this](unsigned period_us, std::uint32_t allowed_empty) {
      periods.push_back(period_us);
      auto at = ticks.upper_bound(played(period_us));
      const auto& [p, seq] = *std::prev(at == ticks.begin() ? std::next(at) : at);
      std::size_t& k = next[p];
      harvest h{false, 0, 0};
      for (std::uint32_t bits = 0; bits < entropy::ticks_per_byte;) {
        const std::uint32_t turns = seq[k++ % seq.size()];
        ++consumed[period_us];
        if (turns != 0) {
          h.byte = (h.byte << 1) | static_cast<int>(turns & 1);
          ++bits;
        } else if (++h.empty > allowed_empty) {
          return harvest{false, h.empty, 0, bits};
        }
      }
      h.complete = true;
      return h;
    };
  }
};

unsigned step_up(unsigned p) { return std::max(p + 1, p + p / 4); }

struct host {
  const char* name;
  std::function<trace()> make;
  unsigned low, high;   // where the source must settle
  double search_share;  // at most this many ticks below it for one of its start-up test
};

// The EPYC's own traces, idle and busy (tests/fixtures, recorded by
// bench/record-traces), and the Xeon's shapes above: each host settles at
// the floor its assessment found (bench/results/entropy.md, the table at
// its top and "The period rule on this host"), and on the Xeon a period
// just over the cap can run most of a start-up test before it is given up.
const std::vector<host> hosts = {
    {"epyc idle", [] { return read_trace("idle"); }, 27, 27, 0.25},
    {"epyc busy", [] { return read_trace("busy"); }, 27, 27, 0.25},
    {"xeon idle", xeon_idle, 7, 8, 1.0},
    {"xeon busy", xeon_busy, 10, 10, 0.25},
};

}  // namespace

TEST(PeriodTraces, EachHostSettlesWithinItsBandAndTheSearchCostsLittleBesideTheStartUpTest) {
  for (const host& h : hosts) {
    replay timer(h.make());
    jitter_source source(timer.harvester());
    source.next_byte();
    const unsigned settled = source.status().period_us;
    EXPECT_GE(settled, h.low) << h.name;
    EXPECT_LE(settled, h.high) << h.name;
    // A tick below the settled period takes no longer than one there, so the
    // ticks the search spends below it bound its cost beside the start-up
    // test's (1024 bits with their empty ticks, and the byte handed out).
    std::size_t below = 0;
    for (const auto& [p, n] : timer.consumed) below += p < settled ? n : 0;
    EXPECT_LE(below, h.search_share * timer.consumed[settled])
        << h.name << ": " << below << " ticks below " << settled;
    EXPECT_EQ(timer.consumed.rbegin()->first, settled) << h.name << ": nothing tried above it";
  }
}

TEST(PeriodTraces, SporadicEmptyTicksDoNotRatchetThePeriodUp) {
  // 40 windows after settling: the period stays at the start-up period but
  // for at most one step now and then (the Xeon's shape at its floor has
  // empty ticks in pairs, near enough the start-up cap that a window now and
  // then goes over it).
  for (const host& h : hosts) {
    replay timer(h.make());
    jitter_source source(timer.harvester());
    source.next_byte();
    const unsigned start = source.status().period_us;
    int at_start = 0;
    unsigned longest = start;
    for (int k = 0; k < 40 * 128; ++k) {
      source.next_byte();
      at_start += source.status().period_us == start;
      longest = std::max(longest, source.status().period_us);
    }
    EXPECT_LE(longest, step_up(start)) << h.name;
    EXPECT_GE(at_start, 30 * 128) << h.name;
  }
}

TEST(PeriodTraces, AStormLengthensAndThePeriodComesBackDownOnceItHasPassed) {
  // For a while every period plays the ticks of the period two steps shorter
  // (as if the host's cost per tick had grown), then the host is as before.
  for (const host& h : hosts) {
    replay timer(h.make());
    jitter_source source(timer.harvester());
    source.next_byte();
    const unsigned start = source.status().period_us;
    timer.played = [](unsigned p) {
      unsigned two_down = 1;
      while (step_up(step_up(two_down)) < p) two_down = step_up(two_down);
      return two_down;
    };
    unsigned longest = start;
    for (int k = 0; k < 16 * 128; ++k) {
      source.next_byte();
      longest = std::max(longest, source.status().period_us);
    }
    EXPECT_GE(longest, step_up(step_up(start))) << h.name << ": the storm lengthened";
    timer.played = [](unsigned p) { return p; };
    unsigned after = 0;
    for (int k = 0; k < 60 * 128; ++k) {
      source.next_byte();
      after = source.status().period_us;
      ASSERT_GE(after, start) << h.name << ": never below the start-up period";
    }
    EXPECT_LE(after, step_up(start)) << h.name << ": back down after the storm";
  }
}

TEST(PeriodTraces, ATimerThatTrulyOutpacesTheLoopGivesUp) {
  for (const host& h : hosts) {
    {
      replay timer(h.make());  // every period plays the trace's shortest: all empty
      timer.played = [](unsigned) { return 1u; };
      jitter_source source(timer.harvester());
      try {
        source.next_byte();
        ADD_FAILURE() << h.name << ": no failure at start-up";
      } catch (const std::runtime_error& e) {
        EXPECT_EQ(e.what(), outpace_message) << h.name;
      }
    }
    replay timer(h.make());  // settles, then the loop stops turning at every period
    jitter_source source(timer.harvester());
    source.next_byte();
    timer.played = [](unsigned) { return 1u; };
    try {
      for (int k = 0; k < 100; ++k) source.next_byte();
      ADD_FAILURE() << h.name << ": no failure once settled";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), outpace_message) << h.name;
      EXPECT_EQ(timer.periods.back(), 3393u) << h.name << ": only at the longest period";
    }
  }
}

TEST(PeriodTraces, ALoadedHostNeverEndsTheRunWhileTheLoopStillTurns) {
  // Once settled, every period plays the ticks of the EPYC's 22 us trace
  // (below its floor, empty in long bursts): worse than any load measured.  The
  // source goes as long as it must and keeps giving bytes there.
  const trace idle = read_trace("idle");
  for (const host& h : hosts) {
    replay timer(h.make());
    jitter_source source(timer.harvester());
    source.next_byte();
    timer.ticks[22] = idle.at(22);
    timer.played = [](unsigned) { return 22u; };
    for (int k = 0; k < 60 * 128; ++k)
      ASSERT_NO_THROW(source.next_byte()) << h.name << " byte " << k;
  }
}
