#include "keychecks/fermat.h"

#include <cstdint>
#include <vector>

namespace keychecks {
namespace {

// Residues modulo m that squares leave: a number whose residue is not one
// of them is no square.  Together the moduli below pass about one number
// in a hundred thousand.
struct square_residues {
  unsigned m;
  std::vector<bool> is_square;
  // words[n][x]: bit b set when (x + b)² - n is a square modulo m.
  std::vector<std::vector<std::uint64_t>> words;
  square_residues(unsigned modulus, bool with_words) : m(modulus), is_square(modulus, false) {
    for (unsigned x = 0; x < m; ++x) is_square[x * x % m] = true;
    if (!with_words) return;
    words.assign(m, std::vector<std::uint64_t>(m, 0));
    for (unsigned n = 0; n < m; ++n)
      for (unsigned x = 0; x < m; ++x)
        for (unsigned b = 0; b < 64; ++b)
          if (passes(x + b, n)) words[n][x] |= std::uint64_t{1} << b;
  }
  bool passes(unsigned long a, unsigned n) const {
    const unsigned x = static_cast<unsigned>(a % m);
    return is_square[(x * x % m + m - n) % m];
  }
};

// 64 divides a word's 64 steps, so its pattern is one word for every word.
const square_residues& residues_64() {
  static const square_residues r(64, true);
  return r;
}
// Sieved a word at a time.
const std::vector<square_residues>& word_moduli() {
  static const std::vector<square_residues> moduli = [] {
    std::vector<square_residues> all;
    for (unsigned m : {63u, 65u}) all.emplace_back(m, true);
    return all;
  }();
  return moduli;
}
// Tried on each step that the word sieve leaves.
const std::vector<square_residues>& step_moduli() {
  static const std::vector<square_residues> moduli = [] {
    std::vector<square_residues> all;
    for (unsigned m : {11u, 17u, 19u, 23u, 29u, 31u, 37u, 41u, 43u, 47u, 53u})
      all.emplace_back(m, false);
    return all;
  }();
  return moduli;
}

unsigned residue(const mpz_class& x, unsigned m) {
  return static_cast<unsigned>(mpz_fdiv_ui(x.get_mpz_t(), m));
}

// Clears bit t of `alive` (t counting from a0) wherever (a0 + t)² - n is
// no square modulo 64, 63 or 65.
void sieve_words(std::vector<std::uint64_t>& alive, const mpz_class& a0, const mpz_class& n) {
  const square_residues& r64 = residues_64();
  const std::uint64_t every_word = r64.words[residue(n, 64)][residue(a0, 64)];
  for (std::uint64_t& word : alive) word &= every_word;
  for (const square_residues& s : word_moduli()) {
    const std::vector<std::uint64_t>& pattern = s.words[residue(n, s.m)];
    const unsigned step = 64 % s.m;
    unsigned x = residue(a0, s.m);
    for (std::uint64_t& word : alive) {
      word &= pattern[x];
      x += step;
      if (x >= s.m) x -= s.m;
    }
  }
}

}  // namespace

std::optional<std::pair<mpz_class, mpz_class>> fermat_factor(const mpz_class& n,
                                                             unsigned long steps) {
  mpz_class a0, r;
  mpz_sqrtrem(a0.get_mpz_t(), r.get_mpz_t(), n.get_mpz_t());
  if (r != 0) ++a0;
  std::vector<std::uint64_t> alive((steps + 63) / 64, ~std::uint64_t{0});
  if (steps % 64 != 0) alive.back() = (std::uint64_t{1} << (steps % 64)) - 1;
  sieve_words(alive, a0, n);
  struct start {
    unsigned a;
    unsigned n;
  };
  std::vector<start> starts;
  for (const square_residues& s : step_moduli())
    starts.push_back({residue(a0, s.m), residue(n, s.m)});
  const auto passes_all = [&](unsigned long t) {
    for (std::size_t i = 0; i < starts.size(); ++i)
      if (!step_moduli()[i].passes(starts[i].a + t, starts[i].n)) return false;
    return true;
  };
  mpz_class a, f, b;
  for (std::size_t w = 0; w < alive.size(); ++w) {
    for (std::uint64_t bits = alive[w]; bits != 0; bits &= bits - 1) {
      const unsigned long t = 64 * w + static_cast<unsigned>(__builtin_ctzll(bits));
      if (!passes_all(t)) continue;
      a = a0 + t;
      f = a * a - n;
      if (mpz_perfect_square_p(f.get_mpz_t()) == 0) continue;
      mpz_sqrt(b.get_mpz_t(), f.get_mpz_t());
      if (a - b > 1) return std::make_pair(mpz_class(a - b), mpz_class(a + b));
    }
  }
  return std::nullopt;
}

}  // namespace keychecks
