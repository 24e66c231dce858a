#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "entropy/health.h"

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

TEST(HealthCutoffs, FollowSp80090BForAnyClaimedEntropy) {
  // Repetition: 1 + ceil(40 / H).  Proportion: 1 + CRITBINOM(1024, 2^-H, 1 - alpha),
  // from the exact binomial tail.
  struct row {
    double h;
    int alpha_log2, repetition, proportion;
  };
  const row rows[] = {
      {1.0, 40, 41, 625},   {1.0, 30, 31, 609},     {0.9, 40, 46, 661},
      {0.8, 40, 51, 699},   {0.75, 40, 55, 719},    {0.5, 40, 81, 824},
      {0.25, 40, 161, 938}, {0.01, 40, 4001, 1025},  // p^1024 alone exceeds alpha: no window can
                                                     // fail
  };
  for (const auto& r : rows) {
    EXPECT_EQ(repetition_count_cutoff(r.h, r.alpha_log2), r.repetition) << "H = " << r.h;
    EXPECT_EQ(adaptive_proportion_cutoff(1024, r.h, r.alpha_log2), r.proportion) << "H = " << r.h;
  }
  EXPECT_EQ(entropy::bits_per_sample, 0.75);
  EXPECT_EQ(entropy::repetition_cutoff, 55);
  EXPECT_EQ(entropy::proportion_cutoff, 719);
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

TEST(AdaptiveProportionTest, AWindowEndsWithItsLastSample) {
  // 1023 samples opening with a 0 hold 624 zeros (399 pairs "01", then 225
  // zeros); what follows decides.  Cutoff 625.
  std::vector<int> prefix;
  for (int k = 0; k < 399; ++k) prefix.insert(prefix.end(), {0, 1});
  prefix.insert(prefix.end(), 225, 0);
  ASSERT_EQ(prefix.size(), 1023u);
  struct row {
    const char* name;
    std::vector<int> tail;
    long fails_at;  // index of the failing sample, -1 for none
  };
  const row rows[] = {
      {"the 1024th sample is the 625th zero", {0}, 1023},
      {"a zero as the 1025th sample opens the next window", {1, 0}, -1},
  };
  for (const auto& r : rows) {
    std::vector<int> bits = prefix;
    bits.insert(bits.end(), r.tail.begin(), r.tail.end());
    adaptive_proportion_test apt(1024, 625);
    long failed = -1;
    for (std::size_t k = 0; k < bits.size() && failed < 0; ++k)
      if (!apt.add(bits[k])) failed = static_cast<long>(k);
    EXPECT_EQ(failed, r.fails_at) << r.name;
  }
}

TEST(HealthTests, TripOnSourcesBiasedBeyondTheClaimOnly) {
  struct row {
    const char* name;
    std::vector<int> bits;
    bool repetition_trips, proportion_trips;
  };
  const row rows[] = {
      {"stuck at 0", std::vector<int>(2048, 0), true, true},
      {"stuck at 1", std::vector<int>(2048, 1), true, true},
      {"95% zeros", biased(0.95, 4096, 1), true, true},
      // Runs of 55 are rare at 75%, so here the proportion test alone catches
      // the bias, within four windows.
      {"75% zeros", biased(0.75, 4096, 4), false, true},
      {"75% ones", biased(0.25, 4096, 5), false, true},
      {"57% zeros, within the claim", biased(0.57, 1 << 16, 2), false, false},
      {"fair coin", biased(0.5, 1 << 20, 3), false, false},
  };
  for (const auto& r : rows) {
    repetition_count_test rct(entropy::repetition_cutoff);
    adaptive_proportion_test apt(1024, entropy::proportion_cutoff);
    bool rct_ok = true, apt_ok = true;
    for (int b : r.bits) {
      rct_ok = rct.add(b) && rct_ok;
      apt_ok = apt.add(b) && apt_ok;
    }
    EXPECT_EQ(!rct_ok, r.repetition_trips) << r.name;
    EXPECT_EQ(!apt_ok, r.proportion_trips) << r.name;
    EXPECT_EQ(first_failure(r.bits) >= 0, r.repetition_trips || r.proportion_trips) << r.name;
  }
  EXPECT_EQ(first_failure(std::vector<int>(100, 0)), 54) << "the 55th equal sample trips";
}

TEST(HealthTests, ASourceAtTheClaimedBiasRunsForMillionsOfBits) {
  // The commoner value at exactly 2^-0.75 = 0.595, both ways round: the
  // cutoffs must hold a source that is as good as claimed and no better.
  const double p = std::exp2(-entropy::bits_per_sample);
  for (double p_zero : {p, 1.0 - p}) {
    health_tests tests;
    std::mt19937_64 rng(2026);
    const std::uint64_t threshold = static_cast<std::uint64_t>(p_zero * 0x1p64);
    long failures = 0;
    for (long k = 0; k < (1L << 22); ++k) failures += tests.add(rng() < threshold ? 0 : 1) ? 0 : 1;
    EXPECT_EQ(failures, 0) << "p(0) = " << p_zero;
  }
}

TEST(HealthTests, ByteBitsGoInHarvestOrder) {
  // 0x80 then 0x00s: one 1 then a run of zeros that reaches 55 in the sixth
  // 0x00 (7 + 48); oldest-last order would need a seventh.
  health_tests tests;
  EXPECT_TRUE(tests.add_byte(0x80));
  for (int k = 0; k < 5; ++k) EXPECT_TRUE(tests.add_byte(0x00));  // 47 zeros so far
  EXPECT_FALSE(tests.add_byte(0x00));
}
