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

mpz_class draw_prime(const byte_source& next_byte, int D) {
  mpz_class x = random_number(next_byte, prime_bytes(D));
  // Every integer upward goes through the test, even ones included.
  while (mpz_probab_prime_p(x.get_mpz_t(), 25) == 0) mpz_add_ui(x.get_mpz_t(), x.get_mpz_t(), 1);
  return x;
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
