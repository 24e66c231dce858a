#include "entropy/health.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

using entropy::adaptive_proportion_cutoff;
using entropy::adaptive_proportion_test;
using entropy::health_tests;
using entropy::repetition_count_cutoff;
using entropy::repetition_count_test;

namespace {

// Index of the first sample at which the tests fail, or -1.
long first_failure(const std::vector<int>& bits) {
  health_tests tests;
  for (std::size_t k = 0; k < bits.size(); ++k)
    if (!tests.add(bits[k])) return static_cast<long>(k);
  return -1;
}

std::vector<int> biased(double p_zero, std::size_t n, unsigned seed) {
  std::mt19937_64 rng(seed);
  std::bernoulli_distribution one(1.0 - p_zero);
  std::vector<int> bits(n);
  for (auto& b : bits) b = one(rng) ? 1 : 0;
  return bits;
}

}  // namespace

TEST(HealthCutoffs, FollowFromOneBitPerSampleAndTheFalseAlarmRate) {
  EXPECT_EQ(repetition_count_cutoff(1.0, 40), 41);
  EXPECT_EQ(repetition_count_cutoff(1.0, 30), 31);
  EXPECT_EQ(repetition_count_cutoff(0.5, 40), 81);
  EXPECT_EQ(adaptive_proportion_cutoff(1024, 1.0, 40), 625);
  EXPECT_EQ(adaptive_proportion_cutoff(1024, 1.0, 30), 609);
}

TEST(RepetitionCountTest, FailsAtTheCutoffNotBefore) {
  for (int value : {0, 1}) {
    repetition_count_test rct(41);
    for (int k = 1; k <= 40; ++k) ASSERT_TRUE(rct.add(value)) << "run of " << k;
    EXPECT_FALSE(rct.add(value)) << "run of 41";
  }
  repetition_count_test rct(41);
  for (int k = 0; k < 40; ++k) rct.add(1);
  EXPECT_TRUE(rct.add(0)) << "a change of value starts a new run";
}

TEST(AdaptiveProportionTest, FailsWhenTheFirstValueFillsTheCutoff) {
  // A window whose first value comes 624 times passes; 625 times fails.
  // Zeros and ones alternate at the start so no long run trips anything else.
  for (int zeros : {624, 625}) {
    adaptive_proportion_test apt(1024, 625);
    bool ok = true;
    for (int k = 0; k < 1024; ++k) {
      const int ones_left = 1024 - zeros;
      const int bit = k < 2 * ones_left ? k % 2 : 0;
      ok = apt.add(bit) && ok;
    }
    EXPECT_EQ(ok, zeros == 624) << zeros << " zeros";
  }
}

TEST(AdaptiveProportionTest, EachWindowStartsAfresh) {
  // 600 of 1024 in every window never reaches 625, however many windows.
  adaptive_proportion_test apt(1024, 625);
  for (int w = 0; w < 50; ++w)
    for (int k = 0; k < 1024; ++k) ASSERT_TRUE(apt.add(k < 600 ? 0 : 1)) << "window " << w;
}

TEST(HealthTests, TripOnBrokenSourcesOnly) {
  struct row {
    const char* name;
    std::vector<int> bits;
    bool repetition_trips, proportion_trips;
  };
  const row rows[] = {
      {"stuck at 0", std::vector<int>(2048, 0), true, true},
      {"stuck at 1", std::vector<int>(2048, 1), true, true},
      {"85% zeros", biased(0.85, 4096, 1), true, true},
      // Runs of 41 are rare at 70% zeros, so here the proportion test alone catches the bias.
      {"70% zeros", biased(0.70, 4096, 4), false, true},
      {"55% zeros", biased(0.55, 1 << 16, 2), false, false},
      {"fair coin", biased(0.5, 1 << 22, 3), false, false},
  };
  for (const auto& r : rows) {
    repetition_count_test rct(repetition_count_cutoff(1.0, 40));
    adaptive_proportion_test apt(1024, adaptive_proportion_cutoff(1024, 1.0, 40));
    bool rct_ok = true, apt_ok = true;
    for (int b : r.bits) {
      rct_ok = rct.add(b) && rct_ok;
      apt_ok = apt.add(b) && apt_ok;
    }
    EXPECT_EQ(!rct_ok, r.repetition_trips) << r.name;
    EXPECT_EQ(!apt_ok, r.proportion_trips) << r.name;
    EXPECT_EQ(first_failure(r.bits) >= 0, r.repetition_trips || r.proportion_trips) << r.name;
  }
  EXPECT_EQ(first_failure(std::vector<int>(100, 0)), 40) << "the 41st equal sample trips";
}

TEST(HealthTests, ByteBitsGoInHarvestOrder) {
  // 0x80 then 0x00s: one 1 then a run of zeros that reaches 41 at bit 41.
  health_tests tests;
  EXPECT_TRUE(tests.add_byte(0x80));
  for (int k = 0; k < 4; ++k) EXPECT_TRUE(tests.add_byte(0x00));  // 39 zeros so far
  EXPECT_FALSE(tests.add_byte(0x00));
}
