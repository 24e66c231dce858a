#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "keyexport/recover.h"

using keyexport::complete_key;
using keyexport::plausible_key;

namespace {

// The factor search's bases: those of `script` first, then draws from a
// generator with a fixed seed, so that every run tries the same bases.
// Counts the bases it has given.
class scripted_bases : public keyexport::base_source {
 public:
  explicit scripted_bases(unsigned long seed, std::vector<mpz_class> script = {})
      : script_(std::move(script)) {
    state_.seed(seed);
  }
  mpz_class next(const mpz_class& n) override {
    ++given;
    if (given <= script_.size()) return script_[given - 1];
    return state_.get_z_range(mpz_class(n - 3)) + 2;
  }
  std::size_t given = 0;

 private:
  std::vector<mpz_class> script_;
  gmp_randclass state_{gmp_randinit_default};
};

// The hand-made keys below are far too small for the tool: only the search
// itself is tried on them, without trial division (nothing below 3 but 2).
constexpr unsigned long no_trial_division = 3;

// (n, e, d) of the two primes, with e = 65537 and d its inverse modulo
// lambda = lcm(p - 1, q - 1).
struct made_key {
  mpz_class n, e, d;
};
made_key key_of(const mpz_class& p, const mpz_class& q) {
  const mpz_class lambda = lcm(mpz_class(p - 1), mpz_class(q - 1));
  made_key k{p * q, 65537, 0};
  EXPECT_NE(mpz_invert(k.d.get_mpz_t(), k.e.get_mpz_t(), lambda.get_mpz_t()), 0);
  return k;
}

// Hand-made keys, each chosen so that one check or one step of factor
// recovery decides it.  p and q are 0 where the key must be refused, and
// `why` says how.
struct key_case {
  const char* what;
  unsigned long n, e, d, p, q;
  keyexport::refusal why;
};

constexpr auto none = keyexport::refusal::none, not_two_primes = keyexport::refusal::not_two_primes,
               even = keyexport::refusal::even_modulus, identity = keyexport::refusal::identity,
               too_large = keyexport::refusal::exponent_too_large,
               small_factor = keyexport::refusal::small_factor;

const key_case cases[] = {
    {"inverse modulo phi", 3233, 17, 2753, 61, 53, none},
    // 7 * 43 = 1 mod lcm(12, 10) = 60 but not mod phi = 120.
    {"inverse modulo lambda only", 143, 7, 43, 13, 11, none},
    // e d - 1 = 7770 = 2 * 3885: t = 1, so the only squaring is the last
    // one.
    {"root only at the last squaring", 47053, 19, 409, 223, 211, none},
    {"d above n, as many bits", 3233, 17, 2753 + 780, 61, 53, none},
    // 131 has its top bit set, so its DER integer needs a leading zero.
    {"top bit of e set", 253, 131, 21, 23, 11, none},
    // 17 + 5 lambda: a true inverse, but OpenSSL cannot verify with it.
    {"e above n", 3233, 17 + 5 * 780, 2753, 0, 0, too_large},
    {"e = n", 3233, 3233, 2753, 0, 0, too_large},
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
    {"n = 3", 3, 2, 2, 0, 0, not_two_primes},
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
    scripted_bases bases(c.n);
    const keyexport::completion done = complete_key(n, e, d, bases, no_trial_division);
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

// Whatever the bases, a true key is exported: a few hundred runs each,
// where a test that concluded from one base refused 253 = 23 * 11 about
// once in 300 runs.
TEST(CompleteKey, TrueKeysWhateverTheBases) {
  for (const auto& c : cases) {
    if (c.p == 0) continue;
    SCOPED_TRACE(c.what);
    for (unsigned long seed = 0; seed < 500; ++seed) {
      scripted_bases bases(seed);
      ASSERT_TRUE(complete_key(c.n, c.e, c.d, bases, no_trial_division).key.has_value()) << seed;
    }
  }
}

// q - 1 = 3 (p - 1): a third of all bases pass Fermat's test for such an n,
// so a prime test that draws a base refused one in six of these keys.
// Each of 300 first bases, then fixed draws, must give the primes.
TEST(CompleteKey, KeyWithQMinus1ThreeTimesPMinus1) {
  const mpz_class p = 1073741827, q = 3 * p - 2;
  ASSERT_NE(mpz_probab_prime_p(p.get_mpz_t(), 25), 0);
  ASSERT_NE(mpz_probab_prime_p(q.get_mpz_t(), 25), 0);
  const made_key k = key_of(p, q);
  for (unsigned long first = 2; first < 302; ++first) {
    scripted_bases bases(first, {first});
    const keyexport::completion done = complete_key(k.n, k.e, k.d, bases);
    ASSERT_TRUE(done.key.has_value()) << "first base " << first;
    EXPECT_EQ(done.key->p, q);
    EXPECT_EQ(done.key->q, p);
  }
}

// Refused before any base is drawn, or after the first: what each costs
// is counted in bases.
TEST(CompleteKey, RefusalsTakeNoMoreBasesThanTheyNeed) {
  const mpz_class mersenne_61 = (mpz_class(1) << 61) - 1, mersenne_31 = (mpz_class(1) << 31) - 1;
  // The largest prime below 2^20 and the smallest above.
  const made_key below = key_of(1048573, mersenne_61), above = key_of(1048583, mersenne_61),
                 three = key_of(3, mersenne_61), square = key_of(mersenne_31, mersenne_31);
  const mpz_class prime_d = [&] {
    mpz_class d;
    mpz_invert(d.get_mpz_t(), mpz_class(65537).get_mpz_t(), mpz_class(mersenne_61 - 1).get_mpz_t());
    return d;
  }();
  const struct {
    const char* what;
    mpz_class n, e, d;
    std::vector<mpz_class> script;
    keyexport::refusal why;
    std::size_t bases;
  } rows[] = {
      {"n = 3 P", three.n, three.e, three.d, {}, small_factor, 0},
      {"a factor just below 2^20", below.n, below.e, below.d, {}, small_factor, 0},
      {"e = n + 2", above.n, above.n + 2, above.d, {}, too_large, 0},
      {"a prime, e d = 1 mod n - 1", mersenne_61, 65537, prime_d, {}, not_two_primes, 0},
      {"the square of a prime", square.n, 65537, 1234567, {}, not_two_primes, 0},
      // 4^195 = -1 (mod 3233) with t = 0, and 2^195 = 1719, 1719^2 = -1
      // with t = 1: g^k = -1 is no key, whatever the next base would say.
      {"g^k = -1, k odd", 3233, 7, 28, {4}, not_two_primes, 1},
      {"g^k = -1 at the last squaring", 3233, 17, 23, {2}, not_two_primes, 1},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    scripted_bases bases(1, r.script);
    const unsigned long bound = r.n < 4000 ? no_trial_division : keyexport::smallest_allowed_factor;
    const keyexport::completion done = complete_key(r.n, r.e, r.d, bases, bound);
    EXPECT_FALSE(done.key.has_value());
    EXPECT_EQ(done.why, r.why);
    EXPECT_EQ(bases.given, r.bases);
  }
  // The smallest prime above 2^20 is a factor like any other.
  scripted_bases bases(1);
  const keyexport::completion done = complete_key(above.n, above.e, above.d, bases);
  ASSERT_TRUE(done.key.has_value());
  EXPECT_EQ(done.key->q, 1048583);
}

TEST(CompleteKey, RefusalsAreOneLineNamingTheFiles) {
  EXPECT_EQ(keyexport::refusal_message(even, "seckey.rsa", "pubkey.rsa"),
            "pubkey.rsa: its modulus is even");
  EXPECT_EQ(keyexport::refusal_message(identity, "seckey.rsa", "pubkey.rsa"),
            "seckey.rsa: with pubkey.rsa it makes a key whose encryption and decryption change "
            "nothing (e = d = 1 modulo lcm(p - 1, q - 1))");
  EXPECT_EQ(keyexport::refusal_message(not_two_primes, "seckey.rsa", "pubkey.rsa"),
            "seckey.rsa: with pubkey.rsa it does not make an RSA key of two primes");
  EXPECT_EQ(keyexport::refusal_message(small_factor, "seckey.rsa", "pubkey.rsa"),
            "pubkey.rsa: its modulus has a prime factor below 2^20, which anyone can find");
  EXPECT_EQ(keyexport::refusal_message(too_large, "seckey.rsa", "pubkey.rsa"),
            "pubkey.rsa: its exponent is not below its modulus");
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
      // The smallest moduli: with n = 3 a base in [2, n - 2] has nowhere to be.
      {"n of 1", 1, 1, 1, false},
      {"n of 3", 3, 2, 2, false},
      {"n of 5", 5, 3, 3, false},
      {"n of 7", 7, 5, 5, true},
      {"e = n", 3233, 3233, 2753, false},
      {"e = n - 2", 3233, 3231, 2753, true},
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
