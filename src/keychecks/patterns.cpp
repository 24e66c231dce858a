// Moduli that show how they were made: runs of one bit, repeated bytes,
// text, and n = f(2^k) for a polynomial f with small coefficients.  Every
// threshold is where the chance that a random modulus of that size meets
// it falls below 2^-64, derived beside it.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "keychecks/each_check.h"

namespace keychecks {
namespace {

constexpr double chance_bits = 64;  // each threshold's chance is below 2^-64

// n's bytes, most significant first.
std::vector<std::uint8_t> bytes_of(const mpz_class& n) {
  std::vector<std::uint8_t> bytes((bit_length(n) + 7) / 8);
  std::size_t written = 0;
  mpz_export(bytes.data(), &written, 1, 1, 1, 0, n.get_mpz_t());
  bytes.resize(written);
  return bytes;
}

// A run of L equal bits starts at a given place with chance 2^(1-L) (either
// bit), and there are B places: below 2^-64 from L = 65 + log2 B.
std::size_t run_threshold(std::size_t bits) {
  return 65 + static_cast<std::size_t>(std::ceil(std::log2(static_cast<double>(bits))));
}

// M bytes each equal to the one P before, from a given place, has chance
// 2^(-8M); over 8 periods and N places, below 2^-64 from 8M = 64 + log2 8N.
std::size_t repeat_threshold(std::size_t bytes) {
  return static_cast<std::size_t>(
      std::ceil((chance_bits + std::log2(8.0 * static_cast<double>(bytes))) / 8));
}
constexpr std::size_t longest_period = 8;

// T printable bytes (95 of the 256) from a given place have chance
// (95/256)^T; over N places, below 2^-64 from T log2(256/95) = 64 + log2 N.
std::size_t text_threshold(std::size_t bytes) {
  return static_cast<std::size_t>(
      std::ceil((chance_bits + std::log2(static_cast<double>(bytes))) / std::log2(256.0 / 95.0)));
}

// A run of equal bits: its lowest place (bit 0 the least significant) and
// its length.
struct run {
  std::size_t low, length;
};

// Every run of at least `least` equal bits in n.
std::vector<run> runs_of(const mpz_class& n, std::size_t least) {
  std::vector<run> found;
  const std::size_t bits = bit_length(n);
  for (std::size_t at = 0; at < bits;) {
    const mp_bitcnt_t end =
        mpz_tstbit(n.get_mpz_t(), at) ? mpz_scan0(n.get_mpz_t(), at) : mpz_scan1(n.get_mpz_t(), at);
    const std::size_t stop = std::min<std::size_t>(end, bits);
    if (stop - at >= least) found.push_back({at, stop - at});
    at = stop;
  }
  return found;
}

std::size_t longest_repeat(const std::vector<std::uint8_t>& b, std::size_t period) {
  std::size_t longest = 0, current = 0;
  for (std::size_t i = period; i < b.size(); ++i) {
    current = b[i] == b[i - period] ? current + 1 : 0;
    longest = std::max(longest, current);
  }
  return longest;
}

std::size_t longest_text(const std::vector<std::uint8_t>& b) {
  std::size_t longest = 0, current = 0;
  for (const std::uint8_t c : b) {
    current = c >= 0x20 && c <= 0x7e ? current + 1 : 0;
    longest = std::max(longest, current);
  }
  return longest;
}

verdict patterned(const std::string& what) {
  return {severity::warning,
          "a patterned modulus: " + what + ", which chance never makes",
          "find out what made this key: no generator of random primes makes such a modulus; "
          "if it was chosen, make a new key the ordinary way",
          {}};
}

// Every coefficient of n = f(2^k) in balanced digits other than the
// leading one is below 2^(k - small_coefficient_margin) in size.
constexpr std::size_t small_coefficient_margin = 40;

// The balanced base-2^k digits of n, lowest first, when every one but the
// leading one is small; empty otherwise.
std::vector<mpz_class> small_digits(const mpz_class& n, std::size_t k) {
  std::vector<mpz_class> digits;
  mpz_class m = n, r;
  const mpz_class half = mpz_class(1) << (k - 1), small = mpz_class(1)
                                                          << (k - small_coefficient_margin);
  while (bit_length(m) > k) {
    mpz_fdiv_r_2exp(r.get_mpz_t(), m.get_mpz_t(), k);
    mpz_fdiv_q_2exp(m.get_mpz_t(), m.get_mpz_t(), k);
    if (r >= half) {
      r -= mpz_class(1) << k;
      ++m;
    }
    if (abs(r) >= small) return {};
    digits.push_back(r);
  }
  digits.push_back(m);
  return digits;
}

// A factor of n = c2 x² + c1 x + c0 when the quadratic has rational roots:
// 4 c2 f(x) = (2 c2 x + c1)² - Δ, so with Δ = s² the factor 2 c2 x + c1 - s
// shares a factor with n.  0 when it has none.
mpz_class quadratic_factor(const mpz_class& n, const std::vector<mpz_class>& c, std::size_t k) {
  if (c.size() != 3) return 0;
  const mpz_class disc = c[1] * c[1] - 4 * c[2] * c[0];
  if (sgn(disc) < 0 || mpz_perfect_square_p(disc.get_mpz_t()) == 0) return 0;
  mpz_class s, g;
  mpz_sqrt(s.get_mpz_t(), disc.get_mpz_t());
  const mpz_class x = mpz_class(1) << k;
  const mpz_class linear = 2 * c[2] * x + c[1] - s;
  mpz_gcd(g.get_mpz_t(), n.get_mpz_t(), linear.get_mpz_t());
  return g > 1 && g < n ? g : mpz_class(0);
}

}  // namespace

// A digit of k bits is below 2^(k-40) in size with chance 2^-39, and a
// modulus of B bits has at least two digits other than the leading one for
// every k up to (B - 1)/2: for each k the chance is below 2^-78, and over
// the fewer than 2^13 values of k up to 8192, below 2^-65.  The lowest
// digit is small only where bits k-40 to k-1 of n are one run of equal
// bits, so only the k that runs of 40 bits allow are tried.
verdict check_polynomial(const mpz_class& n, const mpz_class&, const settings&) {
  const std::size_t bits = bit_length(n);
  verdict structured;
  for (const run& r : runs_of(n, small_coefficient_margin)) {
    const std::size_t least_k = std::max<std::size_t>(r.low + small_coefficient_margin, 41);
    const std::size_t most_k = std::min((bits - 1) / 2, r.low + r.length);
    for (std::size_t k = least_k; k <= most_k; ++k) {
      const std::vector<mpz_class> c = small_digits(n, k);
      if (c.size() < 3) continue;
      const std::string form = "n = f(2^" + std::to_string(k) + ") for f of degree " +
                               std::to_string(c.size() - 1) + " with small coefficients";
      if (quadratic_factor(n, c, k) != 0)
        return {severity::broken,
                "broken: " + form + ", which splits into two factors",
                "make a new key and retire this one: its primes are of a form anyone can guess",
                {{"x_bits", std::to_string(k)}}};
      if (structured.level == severity::none)
        structured = {severity::warning,
                      "structured: " + form,
                      "make a new key the ordinary way: the special number field sieve factors "
                      "numbers of this form far faster than others",
                      {{"x_bits", std::to_string(k)}}};
    }
  }
  return structured;
}

verdict check_pattern(const mpz_class& n, const mpz_class&, const settings&) {
  const std::size_t bits = bit_length(n);
  const std::vector<run> runs = runs_of(n, run_threshold(bits));
  if (!runs.empty())
    return patterned("a run of " + std::to_string(runs.front().length) + " equal bits");
  const std::vector<std::uint8_t> b = bytes_of(n);
  for (std::size_t period = 1; period <= longest_period; ++period)
    if (const std::size_t m = longest_repeat(b, period); m >= repeat_threshold(b.size()))
      return patterned(std::to_string(m + period) + " bytes repeating every " +
                       std::to_string(period));
  if (const std::size_t t = longest_text(b); t >= text_threshold(b.size()))
    return patterned(std::to_string(t) + " bytes of printable text");
  return {};
}

}  // namespace keychecks
