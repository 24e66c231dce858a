#include "keyexport/recover.h"

#include <bit>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "keychecks/checks.h"

namespace keyexport {
namespace {

// For a true key, lambda(n) divides e d - 1, and a base g drawn at random
// from the units splits n with probability at least 1/2: by the Chinese
// remainder theorem g is a pair of independent uniform units modulo p and
// q, and with k = e d - 1 = 2^t r, r odd, the first j at which
// g^(2^j r) = 1 modulo p (and modulo q) is a uniform pick from a
// distribution in which the two agree with probability at most 1/2; where
// they differ, g^(2^j r) for the smaller j is a square root of 1 other than
// +-1 and gcd(y - 1, n) is a prime factor.  So `base_count` bases all fail
// on a true key with probability at most 2^-base_count, whatever p and q
// are.  For anything else the same bound holds for the search's work: an
// odd n that is neither a prime power nor prime either is split with
// probability at least 1/2 by each base, or fails g^k = 1 for at least half
// of all bases (those for which it holds are a proper subgroup), which
// refuses it at once; so the search ends within a few bases, whatever n was
// crafted to be.
constexpr unsigned base_count = 64;

// Baillie-PSW and one Miller-Rabin round with a random base, in GMP 6.2.
bool is_probable_prime(const mpz_class& x) { return mpz_probab_prime_p(x.get_mpz_t(), 25) != 0; }

// Baillie-PSW alone: no composite is known to pass it, and it uses no
// random base, so no true key is refused as prime by the luck of a draw.
// A composite costs one power modulo n, a prime about three.
bool is_bpsw_prime(const mpz_class& x) { return mpz_probab_prime_p(x.get_mpz_t(), 1) != 0; }

// Bases that nobody who crafts a pair can foresee.
class random_bases : public base_source {
 public:
  random_bases() {
    std::random_device device;
    unsigned long seed = 0;
    for (int k = 0; k < 2; ++k) seed = (seed << 32) ^ device();
    state_.seed(seed);
  }
  // Uniform in [2, n - 2]; n is at least 7.
  mpz_class next(const mpz_class& n) override { return state_.get_z_range(mpz_class(n - 3)) + 2; }

 private:
  gmp_randclass state_{gmp_randinit_default};
};

mpz_class product_of_primes_below(unsigned long bound) {
  mpz_class product;
  mpz_primorial_ui(product.get_mpz_t(), bound - 1);
  return product;
}

// Whether n has a prime factor below `bound`: one gcd with the product of
// every prime below it (1.5 million bits for the usual bound, made once in
// about 15 ms).
bool has_factor_below(const mpz_class& n, unsigned long bound) {
  if (bound <= 2) return false;
  static const mpz_class usual = product_of_primes_below(smallest_allowed_factor);
  if (bound == smallest_allowed_factor) return gcd(n, usual) != 1;
  return gcd(n, product_of_primes_below(bound)) != 1;
}

enum class search { split, not_a_key, no_split };

// One base g of the factor search, with k = d e - 1 = 2^t r, r odd: among
// g^r, g^2r, ..., g^k a square root of 1 other than +-1 splits n, and a g^k
// other than 1 shows that (n, e, d) is no key.
search try_base(const mpz_class& g, const mpz_class& n, const mpz_class& r, mp_bitcnt_t t,
                mpz_class& factor) {
  const mpz_class n_minus_1 = n - 1;
  mpz_class y = gcd(g, n);
  if (y != 1) {
    factor = y;
    return search::split;
  }
  mpz_powm(y.get_mpz_t(), g.get_mpz_t(), r.get_mpz_t(), n.get_mpz_t());
  if (y == 1 || (y == n_minus_1 && t > 0)) return search::no_split;
  for (mp_bitcnt_t j = 0; j < t; ++j) {
    mpz_class x;
    mpz_powm_ui(x.get_mpz_t(), y.get_mpz_t(), 2, n.get_mpz_t());
    if (x == 1) {
      factor = gcd(mpz_class(y - 1), n);
      return search::split;
    }
    // Every later power is 1, unless this one was g^k.
    if (x == n_minus_1) return j + 1 < t ? search::no_split : search::not_a_key;
    y = x;
  }
  return search::not_a_key;  // g^k is not 1
}

// A non-trivial factor of n (odd, at least 7, neither a perfect power nor
// a probable prime) in `factor`, from at most `base_count` bases.
search find_factor(const mpz_class& n, const mpz_class& e, const mpz_class& d, base_source& bases,
                   mpz_class& factor) {
  const mpz_class k = d * e - 1;
  if (sgn(k) <= 0) return search::not_a_key;
  const mp_bitcnt_t t = mpz_scan1(k.get_mpz_t(), 0);
  mpz_class r;
  mpz_fdiv_q_2exp(r.get_mpz_t(), k.get_mpz_t(), t);
  for (unsigned tried = 0; tried < base_count; ++tried) {
    const search found = try_base(bases.next(n), n, r, t, factor);
    if (found != search::no_split) return found;
  }
  return search::no_split;
}

// Why n cannot be the modulus of a key of two primes that anyone could not
// factor, before any base is tried; none when it may be one.  No square
// root of 1 other than +-1 splits a prime or a prime power, so the search
// would try every base on one: each is refused here.
refusal check_modulus(const mpz_class& n, unsigned long smallest_factor) {
  if (has_factor_below(n, smallest_factor)) return refusal::small_factor;
  if (mpz_perfect_power_p(n.get_mpz_t()) != 0 || is_bpsw_prime(n)) return refusal::not_two_primes;
  return refusal::none;
}

}  // namespace

bool plausible_key(const mpz_class& n, const mpz_class& e, const mpz_class& d) {
  if (n < 7 || mpz_even_p(n.get_mpz_t()) || sgn(e) <= 0 || e >= n || sgn(d) <= 0) return false;
  return mpz_sizeinbase(d.get_mpz_t(), 2) <= mpz_sizeinbase(n.get_mpz_t(), 2);
}

completion complete_key(const mpz_class& n, const mpz_class& e, const mpz_class& d,
                        base_source& bases, unsigned long smallest_factor) {
  if (mpz_even_p(n.get_mpz_t())) return {std::nullopt, refusal::even_modulus};
  if (e == 1 || d == 1) return {std::nullopt, refusal::identity};
  if (e >= n) return {std::nullopt, refusal::exponent_too_large};
  if (!plausible_key(n, e, d)) return {std::nullopt, refusal::not_two_primes};
  if (const refusal why = check_modulus(n, smallest_factor); why != refusal::none)
    return {std::nullopt, why};
  mpz_class p;
  if (find_factor(n, e, d, bases, p) != search::split)
    return {std::nullopt, refusal::not_two_primes};
  full_key key{n, e, d, p, n / p, 0, 0, 0};
  if (key.p < key.q) swap(key.p, key.q);
  if (key.p * key.q != n || key.p == key.q || !is_probable_prime(key.p) ||
      !is_probable_prime(key.q))
    return {std::nullopt, refusal::not_two_primes};
  const mpz_class p1 = key.p - 1, q1 = key.q - 1;
  mpz_class lambda;
  mpz_lcm(lambda.get_mpz_t(), p1.get_mpz_t(), q1.get_mpz_t());
  if (mpz_class(e * d % lambda) != 1) return {std::nullopt, refusal::not_two_primes};
  // Then d = 1 (mod lambda) as well: m^e = m^d = m for every m.
  if (mpz_class(e % lambda) == 1) return {std::nullopt, refusal::identity};
  key.dp = d % p1;
  key.dq = d % q1;
  if (mpz_invert(key.q_inverse.get_mpz_t(), key.q.get_mpz_t(), key.p.get_mpz_t()) == 0)
    return {std::nullopt, refusal::not_two_primes};
  return {std::move(key), refusal::none};
}

completion complete_key(const mpz_class& n, const mpz_class& e, const mpz_class& d) {
  random_bases bases;
  return complete_key(n, e, d, bases);
}

void judge_key(const full_key& key, const char* public_name, std::ostream& warnings) {
  const keychecks::settings depth{0, &key.q};
  const std::vector<keychecks::judgement> found = keychecks::judge(key.n, &key.e, depth);
  for (const keychecks::judgement& j : found)
    if (j.found.level == keychecks::severity::broken)
      throw std::runtime_error(std::string(public_name) + ": " + j.found.reason + "; " +
                               j.found.advice);
  for (const keychecks::judgement& j : found)
    warnings << "rsa-keyexport: " << public_name << ": " << j.found.reason
             << "; this key is exported all the same: " << j.found.advice << ".\n";
}

std::string refusal_message(refusal why, const char* secret_name, const char* public_name) {
  const std::string secret(secret_name), with = secret + ": with " + public_name;
  switch (why) {
    case refusal::even_modulus:
      return std::string(public_name) + ": its modulus is even";
    case refusal::small_factor:
      return std::string(public_name) + ": its modulus has a prime factor below 2^" +
             std::to_string(std::bit_width(smallest_allowed_factor) - 1) +
             ", which anyone can find";
    case refusal::exponent_too_large:
      return std::string(public_name) + ": its exponent is not below its modulus";
    case refusal::identity:
      return with +
             " it makes a key whose encryption and decryption change nothing"
             " (e = d = 1 modulo lcm(p - 1, q - 1))";
    default:
      return with + " it does not make an RSA key of two primes";
  }
}

}  // namespace keyexport
