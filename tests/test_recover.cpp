#include "keyexport/recover.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

using keyexport::complete_key;
using keyexport::plausible_key;

namespace {

// Hand-made keys, each chosen so that one check or one step of factor
// recovery decides it.  p and q are 0 where the key must be refused, and
// `why` says how.
struct key_case {
  const char* what;
  unsigned long n, e, d, p, q;
  keyexport::refusal why;
};

constexpr auto none = keyexport::refusal::none, not_two_primes = keyexport::refusal::not_two_primes,
               even = keyexport::refusal::even_modulus, identity = keyexport::refusal::identity;

const key_case cases[] = {
    {"inverse modulo phi", 3233, 17, 2753, 61, 53, none},
    // 7 * 43 = 1 mod lcm(12, 10) = 60 but not mod phi = 120.
    {"inverse modulo lambda only", 143, 7, 43, 13, 11, none},
    // e d - 1 = 7770 = 2 * 3885: t = 1, so the only squaring is the last
    // one.
    {"root only at the last squaring", 47053, 19, 409, 223, 211, none},
    {"d above n, as many bits", 3233, 17, 2753 + 780, 61, 53, none},
    {"e above n, below 2^32", 3233, 4294967057, 2753, 61, 53, none},
    {"e of 33 bits", 3233, 4294967837, 2753, 0, 0, not_two_primes},
    {"d with more bits than n", 3233, 17, 2753 + 2 * 780, 0, 0, not_two_primes},
    {"d one off", 3233, 17, 2754, 0, 0, not_two_primes},
    // 7 * 31: 2^15 = 1 (mod 217), so e d = 16 passes the check with base
    // 2, but lambda is 30.
    {"a multiple of the order of 2, not of lambda", 217, 4, 4, 0, 0, not_two_primes},
    // 2^11 - 1 = 23 * 89: 2 has order 11, so e d = 12 passes the check
    // with base 2 whatever n is; lambda is 88.
    {"2^11 - 1 with 11 dividing e d - 1", 2047, 3, 4, 0, 0, not_two_primes},
    // 3 * 11 * 17: a base splits off a composite part, and e d = 1 mod
    // lcm(2, 10, 16) too.
    {"three primes", 561, 7, 23, 0, 0, not_two_primes},
    // 3 * 11 * 37: splits as 37 * 33 or 3 * 407 or 11 * 111.
    {"three primes, another split", 1221, 11, 131, 0, 0, not_two_primes},
    {"square of a prime", 61 * 61, 7, 523, 0, 0, not_two_primes},
    // lambda(7^3) = 294, so every base passes a^(e d - 1) = 1.
    {"cube of a prime, e d = 1 mod lambda", 343, 5, 59, 0, 0, not_two_primes},
    // 23 is prime and 22 divides e d - 1 = 44: every base passes.
    {"a prime, e d = 1 mod n - 1", 23, 3, 15, 0, 0, not_two_primes},
    {"n too small", 5, 3, 3, 0, 0, not_two_primes},
    // lambda(3233) = 780.
    {"e = 1", 3233, 1, 781, 0, 0, identity},
    {"d = 1", 3233, 781, 1, 0, 0, identity},
    {"e = d = 1 modulo lambda, neither 1", 3233, 781, 781, 0, 0, identity},
    // 2 * 61: lambda = 60, and 7 * 43 = 301 = 1 mod 60.
    {"n = 2p", 122, 7, 43, 0, 0, even},
    {"n = 2p, e = 1", 122, 1, 61, 0, 0, even},
};

TEST(CompleteKey, HandMadeKeysTable) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const mpz_class n = c.n, e = c.e, d = c.d;
    const keyexport::completion done = complete_key(n, e, d);
    EXPECT_EQ(done.why, c.why);
    if (c.p == 0) {
      EXPECT_FALSE(done.key.has_value());
      continue;
    }
    const std::optional<keyexport::full_key>& key = done.key;
    ASSERT_TRUE(key.has_value());
    EXPECT_EQ(key->n, n);
    EXPECT_EQ(key->e, e);
    EXPECT_EQ(key->d, d);
    EXPECT_EQ(key->p, c.p);
    EXPECT_EQ(key->q, c.q);
    EXPECT_EQ(key->dp, c.d % (c.p - 1));
    EXPECT_EQ(key->dq, c.d % (c.q - 1));
    EXPECT_EQ(key->q_inverse * c.q % c.p, 1);
    EXPECT_LT(key->q_inverse, c.p);
  }
}

TEST(CompleteKey, RefusalsAreOneLineNamingTheFiles) {
  EXPECT_EQ(keyexport::refusal_message(even, "seckey.rsa", "pubkey.rsa"),
            "pubkey.rsa: its modulus is even");
  EXPECT_EQ(keyexport::refusal_message(identity, "seckey.rsa", "pubkey.rsa"),
            "seckey.rsa: with pubkey.rsa it makes a key whose encryption and decryption change "
            "nothing (e = d = 1 modulo lcm(p - 1, q - 1))");
  EXPECT_EQ(keyexport::refusal_message(not_two_primes, "seckey.rsa", "pubkey.rsa"),
            "seckey.rsa: with pubkey.rsa it does not make an RSA key of two primes");
}

TEST(PlausibleKey, PassesEveryTrueKeyAndRefusesWhatCannotBeOne) {
  for (const auto& c : cases) {
    if (c.p == 0) continue;
    EXPECT_TRUE(plausible_key(c.n, c.e, c.d)) << c.what;
  }
  const struct {
    const char* what;
    unsigned long n, e, d;
    bool plausible;
  } rows[] = {
      // Three primes pass this check; only the primality of the parts tells.
      {"three primes", 561, 7, 23, true},
      {"even n", 22, 3, 7, false},
      // Left to the factor search, whose every base checks g^(e d - 1) = 1.
      {"2^(ed-1) is not 1", 3233, 17, 2754, true},
      {"n of 6", 6, 5, 5, false},
      {"e of 33 bits beside a tiny n", 3233, 4294967837, 2753, false},
      {"d of 13 bits beside 12-bit n", 3233, 17, 4313, false},
      {"zero d", 3233, 17, 0, false},
      {"zero e", 3233, 0, 2753, false},
  };
  for (const auto& r : rows) EXPECT_EQ(plausible_key(r.n, r.e, r.d), r.plausible) << r.what;
}

TEST(PlausibleKey, BoundsDByTheLengthOfALongerModulus) {
  // n = (2^61 - 1)(2^31 - 1) has 92 bits.  d plus multiples of lambda stays
  // a true key; the smallest with 93 bits is refused, the one before kept.
  const mpz_class p = (mpz_class(1) << 61) - 1, q = (mpz_class(1) << 31) - 1, n = p * q;
  ASSERT_EQ(mpz_sizeinbase(n.get_mpz_t(), 2), 92u);
  const mpz_class lambda = lcm(mpz_class(p - 1), mpz_class(q - 1));
  mpz_class d;
  ASSERT_NE(mpz_invert(d.get_mpz_t(), mpz_class(65537).get_mpz_t(), lambda.get_mpz_t()), 0);
  mpz_class steps;
  mpz_cdiv_q(steps.get_mpz_t(), mpz_class((mpz_class(1) << 92) - d).get_mpz_t(),
             lambda.get_mpz_t());
  const mpz_class longest = d + (steps - 1) * lambda, too_long = longest + lambda;
  ASSERT_EQ(mpz_sizeinbase(too_long.get_mpz_t(), 2), 93u);
  EXPECT_TRUE(plausible_key(n, 65537, longest));
  EXPECT_TRUE(complete_key(n, 65537, longest).key.has_value());
  EXPECT_FALSE(plausible_key(n, 65537, too_long));
}

}  // namespace
