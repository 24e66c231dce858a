// Wiener's attack ("Cryptanalysis of short RSA secret exponents", 1990):
// when d < n^(1/4) / 3, k/d is a convergent of the continued fraction of
// e/n, where e d = 1 + k φ(n).  Each convergent's candidate is verified by
// solving for the primes, so that a finding is a factorisation, never a
// guess.
#include "keychecks/each_check.h"

namespace keychecks {
namespace {

// p, q from a candidate k/d: φ = (e d - 1)/k must be whole, and then p and
// q are the roots of x² - (n - φ + 1) x + n.
bool splits(const mpz_class& n, const mpz_class& e, const mpz_class& k, const mpz_class& d) {
  if (k == 0) return false;
  const mpz_class ed1 = e * d - 1;
  if (!mpz_divisible_p(ed1.get_mpz_t(), k.get_mpz_t())) return false;
  const mpz_class phi = ed1 / k;
  const mpz_class s = n - phi + 1;  // p + q
  const mpz_class disc = s * s - 4 * n;
  if (sgn(disc) < 0 || mpz_perfect_square_p(disc.get_mpz_t()) == 0) return false;
  mpz_class root;
  mpz_sqrt(root.get_mpz_t(), disc.get_mpz_t());
  const mpz_class p = (s - root) / 2;
  return p > 1 && p * mpz_class(s - p) == n;
}

}  // namespace

verdict check_wiener(const mpz_class& n, const mpz_class& e, const settings&) {
  if (e <= 1 || e >= n) return {};
  // The convergents h/k of e/n, from the partial quotients of the
  // Euclidean algorithm on (e, n); a d past n^(1/4) (with a margin) is
  // beyond the attack's reach.
  const std::size_t d_bits = bit_length(n) / 4 + 8;
  mpz_class a = e, b = n, q, r;
  mpz_class h_prev = 0, h = 1, k_prev = 1, k = 0;  // h_-2/k_-2 and h_-1/k_-1
  while (b != 0) {
    mpz_fdiv_qr(q.get_mpz_t(), r.get_mpz_t(), a.get_mpz_t(), b.get_mpz_t());
    mpz_class h_next = q * h + h_prev, k_next = q * k + k_prev;
    h_prev = h;
    h = h_next;
    k_prev = k;
    k = k_next;
    if (bit_length(k) > d_bits) break;
    if (splits(n, e, h, k))
      return {severity::broken,
              "broken: its private exponent, " + decimal_or_bits(k) +
                  ", found from the public key by Wiener's method",
              "make a new key with a full-size private exponent and retire this one",
              {}};
    a = b;
    b = r;
  }
  return {};
}

}  // namespace keychecks
