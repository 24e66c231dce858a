// Continuous health tests for the timer-jitter bits: the repetition count
// test and the adaptive proportion test for a binary noise source.
#pragma once

#include <cstdint>

namespace entropy {

// Min-entropy credited to each tick: no more than the lowest SP 800-90B
// estimate of any sample or restart test on any host assessed, rounded
// down (bench/results/entropy.md, "The claim: 0.75 bits per tick", and the
// table at its top).  No conditioning is applied, so a key holds this much
// min-entropy for each tick in it.
inline constexpr double bits_per_sample = 0.75;
// A healthy source trips a test with probability 2^-40 per sample.
inline constexpr int false_alarm_log2 = 40;
// Samples per adaptive proportion window for a binary source.
inline constexpr int proportion_window = 1024;

namespace detail {
constexpr int ceil_to_int(double x) {
  const int t = static_cast<int>(x);
  return t < x ? t + 1 : t;
}
// 2^-x for x >= 0: halvings for the whole part, and e^(-f ln 2) by its
// series for the fraction f, which converges to double precision in 25 terms.
constexpr double two_to_minus(double x) {
  double whole = 1.0;
  for (; x >= 1.0; x -= 1.0) whole /= 2.0;
  const double y = -x * 0.69314718055994530942;
  double term = 1.0, sum = 1.0;
  for (int n = 1; n < 25; ++n) {
    term *= y / n;
    sum += term;
  }
  return whole * sum;
}
}  // namespace detail

// A healthy source repeats one value k times in a row with probability at
// most 2^(-h(k-1)); the cutoff is the first run length rarer than alpha:
// C = 1 + ceil(-log2(alpha) / h).
constexpr int repetition_count_cutoff(double h, int alpha_log2) {
  return 1 + detail::ceil_to_int(alpha_log2 / h);
}

// The window's first value is counted with the w - 1 samples after it; a
// source with min-entropy h gives any one value with probability at most
// p = 2^-h, and the count is bounded, as SP 800-90B section 4.4.2 takes it,
// by X ~ binomial(w, p).  The cutoff is C = 1 + CRITBINOM(w, p, 1 - alpha):
// 1 + the smallest k with P(X <= k) >= 1 - alpha, so that P(X >= C) <= alpha.
// The upper tail is summed down from P(X = w) = p^w, which stays a normal
// double while w*h is below 1022 bits.
constexpr int adaptive_proportion_cutoff(int w, double h, int alpha_log2) {
  const double p = detail::two_to_minus(h);
  const double alpha = detail::two_to_minus(alpha_log2);
  double pmf = 1.0;
  for (int j = 0; j < w; ++j) pmf *= p;  // P(X = w)
  double tail = 0.0;                     // P(X >= m)
  for (int m = w; m > 0; --m) {
    tail += pmf;
    if (tail > alpha) return 1 + m;  // P(X >= m+1) <= alpha < P(X >= m)
    pmf *= m / static_cast<double>(w - m + 1) * ((1.0 - p) / p);  // P(X = m-1)
  }
  return 1;
}

inline constexpr int repetition_cutoff = repetition_count_cutoff(bits_per_sample, false_alarm_log2);
inline constexpr int proportion_cutoff =
    adaptive_proportion_cutoff(proportion_window, bits_per_sample, false_alarm_log2);

class repetition_count_test {
 public:
  explicit repetition_count_test(int cutoff) : cutoff_(cutoff) {}
  // False once `cutoff` equal samples have come in a row.
  bool add(int sample);

 private:
  int cutoff_;
  int last_ = -1;
  int run_ = 0;
};

class adaptive_proportion_test {
 public:
  adaptive_proportion_test(int window, int cutoff) : window_(window), cutoff_(cutoff) {}
  // False once the window's first value has come `cutoff` times in it.
  bool add(int sample);

 private:
  int window_;
  int cutoff_;
  int first_ = 0;
  int seen_ = 0;
  int matches_ = 0;
};

// Both tests at the cutoffs for the claimed entropy and false-alarm rate.
class health_tests {
 public:
  // False when either test fails on this bit.
  bool add(int bit) {
    const bool repetition_ok = repetition_.add(bit);
    return proportion_.add(bit) && repetition_ok;
  }
  // Feeds a byte's bits in harvest order, the oldest (bit 7) first.
  bool add_byte(int byte);

 private:
  repetition_count_test repetition_{repetition_cutoff};
  adaptive_proportion_test proportion_{proportion_window, proportion_cutoff};
};

}  // namespace entropy
