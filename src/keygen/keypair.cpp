#include "keygen/keypair.h"

namespace keygen {

mpz_class random_number(const byte_source& next_byte, long count) {
  mpz_class x = 0;
  for (long k = 0; k < count; ++k) {
    mpz_mul_ui(x.get_mpz_t(), x.get_mpz_t(), 16);
    mpz_add_ui(x.get_mpz_t(), x.get_mpz_t(), static_cast<unsigned long>(next_byte()));
  }
  return x;
}

long prime_bytes(int D) { return (static_cast<long>(D) - 1) / 2; }

prime_lengths split_bits(int bits) {
  // The first prime takes the odd bit, so that p > q whenever the lengths
  // differ, the order in which a private key usually lists its factors.  The
  // key files never hold the primes, so nothing else depends on which.
  return {bits - bits / 2, bits / 2};
}

mpz_class bring_to_length(const mpz_class& x, int length) {
  // Reducing modulo 2^length keeps the low bits: under the four-bit overlap
  // each of them mixes nibbles of two bytes, while the top bits come from the
  // first byte's high nibble and carries alone and are the most skewed.
  // Setting the top two makes a product of two such primes exactly as long
  // as their lengths together: (3/4 * 2^a)(3/4 * 2^b) >= 2^(a+b-1).  A shorter
  // x is extended by the bits set.
  mpz_class y;
  const auto top = static_cast<mp_bitcnt_t>(length);
  mpz_fdiv_r_2exp(y.get_mpz_t(), x.get_mpz_t(), top);
  mpz_setbit(y.get_mpz_t(), top - 1);
  mpz_setbit(y.get_mpz_t(), top - 2);
  return y;
}

namespace {

// The first x >= start and below `end` for which mpz_probab_prime_p(x, 25) is
// not 0; nothing when the search reaches `end`.
std::optional<mpz_class> first_probable_prime(const mpz_class& start, const mpz_class& end) {
  // Every integer upward goes through the test, even ones included.
  for (mpz_class x = start; x < end; ++x)
    if (mpz_probab_prime_p(x.get_mpz_t(), 25) != 0) return x;
  return std::nullopt;
}

}  // namespace

mpz_class draw_prime(const byte_source& next_byte, int D, int length) {
  mpz_class end;
  mpz_setbit(end.get_mpz_t(), static_cast<mp_bitcnt_t>(length));
  // A prime past the length would make n too long.  Fresh bytes rather than a
  // wrap to the bottom, which would hand the lowest prime the top gap's share.
  for (;;) {
    const mpz_class start = bring_to_length(random_number(next_byte, prime_bytes(D)), length);
    if (auto prime = first_probable_prime(start, end)) return *prime;
  }
}

mpz_class choose_public_exponent(const mpz_class& n, const mpz_class& phi, int D,
                                 std::uint32_t supplied, const byte_source& next_byte) {
  if (supplied != 0) return supplied;
  mpz_class x = random_number(next_byte, D);
  while (mpz_cmp(x.get_mpz_t(), n.get_mpz_t()) >= 0) mpz_fdiv_q_ui(x.get_mpz_t(), x.get_mpz_t(), 2);
  mpz_class g;
  do {
    mpz_add_ui(x.get_mpz_t(), x.get_mpz_t(), 1);
    mpz_gcd(g.get_mpz_t(), x.get_mpz_t(), phi.get_mpz_t());
  } while (mpz_cmp_ui(g.get_mpz_t(), 1) != 0);
  return x;
}

std::optional<mpz_class> find_private_exponent(const mpz_class& e, const mpz_class& phi) {
  mpz_class g, s, t;
  mpz_gcdext(g.get_mpz_t(), s.get_mpz_t(), t.get_mpz_t(), e.get_mpz_t(), phi.get_mpz_t());
  // Without gcd 1 there is no inverse, whatever s is; s = 1 means e = 1 (mod
  // phi) or e divides phi; s >= phi cannot happen with GMP's normalisation.
  if (mpz_cmp_ui(g.get_mpz_t(), 1) != 0 || mpz_cmp_ui(s.get_mpz_t(), 1) == 0 ||
      mpz_cmp(s.get_mpz_t(), phi.get_mpz_t()) >= 0)
    return std::nullopt;
  if (sgn(s) < 0) s += phi;
  return s;
}

bool keys_agree(const mpz_class& e, const mpz_class& d, const mpz_class& n) {
  const mpz_class two = 2;
  mpz_class c, m;
  mpz_powm(c.get_mpz_t(), two.get_mpz_t(), e.get_mpz_t(), n.get_mpz_t());
  mpz_powm(m.get_mpz_t(), c.get_mpz_t(), d.get_mpz_t(), n.get_mpz_t());
  return m == two;
}

}  // namespace keygen
