// The checks of a modulus's factors: trial division, the even, prime and
// perfect-power moduli, and Fermat's method.
#include <openssl/bn.h>

#include <algorithm>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "keychecks/each_check.h"
#include "keychecks/fermat.h"
#include "keychecks/small_factors.h"

namespace keychecks {
namespace {

// With the smaller prime known, one shorter than this many bits (or than a
// quarter of n, for a short key) is a small factor: the elliptic-curve
// method finds 64-bit factors of any modulus in seconds on a laptop and
// has found factors of 274 bits, while two balanced primes of a key of
// 512 bits or more each have 256 or more.
constexpr std::size_t known_prime_bits = 128;

const char replace_advice[] =
    "make a new key and retire this one: whoever has the public key can work out the private one";

struct bignum_free {
  void operator()(BIGNUM* b) const { BN_free(b); }
};
struct bn_ctx_free {
  void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using bignum = std::unique_ptr<BIGNUM, bignum_free>;

bignum to_bignum(const mpz_class& x) {
  std::vector<unsigned char> bytes((bit_length(x) + 7) / 8);
  std::size_t written = 0;
  mpz_export(bytes.data(), &written, 1, 1, 1, 0, x.get_mpz_t());
  bignum b(BN_bin2bn(bytes.data(), static_cast<int>(written), nullptr));
  if (!b) throw std::bad_alloc();
  return b;
}

// Whether 2^(n-1) = 1 modulo n, which every odd prime passes: one power,
// with OpenSSL's power of a one-word base, the cheapest there is to hand
// (a quarter faster than GMP's general one at 2048 bits).
bool passes_fermat_base_2(const mpz_class& n) {
  const bignum modulus = to_bignum(n);
  const bignum exponent = to_bignum(mpz_class(n - 1));
  const bignum result(BN_new());
  const std::unique_ptr<BN_CTX, bn_ctx_free> context(BN_CTX_new());
  if (!result || !context) throw std::bad_alloc();
  if (BN_mod_exp_mont_word(result.get(), 2, exponent.get(), modulus.get(), context.get(),
                           nullptr) != 1)
    throw std::runtime_error("keychecks: OpenSSL's modular power failed");
  return BN_is_one(result.get()) != 0;
}

bool is_even(const mpz_class& n) { return mpz_even_p(n.get_mpz_t()) != 0; }
bool is_perfect_power(const mpz_class& n) { return mpz_perfect_power_p(n.get_mpz_t()) != 0; }

verdict broken(std::string reason, std::vector<std::pair<std::string, std::string>> fields = {}) {
  return {severity::broken, "broken: " + std::move(reason), replace_advice, std::move(fields)};
}

}  // namespace

verdict check_small_factor(const mpz_class& n, const mpz_class&, const settings& s) {
  if (is_even(n)) return {};
  if (const auto p = small_factor(n))
    return broken("factor " + std::to_string(*p), {{"factor", std::to_string(*p)}});
  if (s.smaller_prime == nullptr) return {};
  const std::size_t bits = bit_length(*s.smaller_prime);
  if (bits >= std::min(known_prime_bits, bit_length(n) / 4)) return {};
  return broken(
      "a prime factor of " + std::to_string(bits) + " bits, which the elliptic-curve method finds",
      {{"factor_bits", std::to_string(bits)}});
}

verdict check_even(const mpz_class& n, const mpz_class&, const settings&) {
  if (!is_even(n)) return {};
  return broken("factor 2");
}

// Baillie-PSW decides only for the few that pass base 2: a composite that
// does is rarer than one in 10^10 below 2^64 and rarer still above.
verdict check_prime_modulus(const mpz_class& n, const mpz_class&, const settings&) {
  if (n < 3 || is_even(n) || !passes_fermat_base_2(n)) return {};
  if (mpz_probab_prime_p(n.get_mpz_t(), 25) == 0) return {};
  return broken("n is prime");
}

verdict check_perfect_power(const mpz_class& n, const mpz_class&, const settings&) {
  if (is_even(n) || !is_perfect_power(n)) return {};
  return broken("n is a perfect power");
}

// Independent primes of b bits are less than 2^(b - 64) apart with a
// chance below 2^-62: closer ones were made together.  Only short keys,
// whose primes have fewer than about 150 bits, are within 2^20 steps with
// more than that chance.
verdict check_fermat(const mpz_class& n, const mpz_class&, const settings&) {
  if (is_even(n) || is_perfect_power(n)) return {};
  const auto found = fermat_factor(n);
  if (!found) return {};
  const mpz_class gap = found->second - found->first;
  const std::size_t p_bits = bit_length(found->first);
  if (p_bits <= 64 || bit_length(gap) > p_bits - 64) return {};
  return broken("factored by Fermat's method, its primes " + decimal_or_bits(gap) + " apart");
}

}  // namespace keychecks
