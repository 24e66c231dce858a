// The checks of one key: a planted key for every weakness, judged as it
// should be by its own check and by the whole judgement, clean keys that
// nothing is said of, and the edges each threshold is drawn at.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "keychecks/checks.h"
#include "keychecks/each_check.h"

namespace {

using keychecks::severity;
using keychecks::weakness;

gmp_randclass& random_source() {
  static gmp_randclass r(gmp_randinit_default);
  static bool seeded = (r.seed(20270102), true);
  (void)seeded;
  return r;
}

mpz_class next_prime(const mpz_class& x) {
  mpz_class p;
  mpz_nextprime(p.get_mpz_t(), x.get_mpz_t());
  return p;
}

// A prime of exactly `bits` bits, its top two set as generators set them.
mpz_class prime(unsigned bits) {
  mpz_class x = random_source().get_z_bits(bits);
  mpz_setbit(x.get_mpz_t(), bits - 1);
  mpz_setbit(x.get_mpz_t(), bits - 2);
  return next_prime(x);
}

mpz_class clean_modulus(unsigned bits) { return prime(bits - bits / 2) * prime(bits / 2); }

// A prime k M + (65537^a mod M) of about `bits` bits, M the product of the
// first `count` primes, as the generator with the ROCA fingerprint makes them.
mpz_class roca_prime(unsigned bits, unsigned count) {
  mpz_class m = 1;
  for (mpz_class p = 2; count > 0; --count, p = next_prime(p)) m *= p;
  const mpz_class g = 65537;
  for (;;) {
    mpz_class power, k = random_source().get_z_bits(bits - mpz_sizeinbase(m.get_mpz_t(), 2));
    const mpz_class a = random_source().get_z_bits(64);
    mpz_powm(power.get_mpz_t(), g.get_mpz_t(), a.get_mpz_t(), m.get_mpz_t());
    const mpz_class p = k * m + power;
    if (mpz_probab_prime_p(p.get_mpz_t(), 25) != 0) return p;
  }
}

// e for a private exponent d of `d_bits` bits, far below n^(1/4): Wiener's.
struct key {
  mpz_class n, e;
};

key wiener_key(unsigned bits, unsigned d_bits) {
  const mpz_class p = prime(bits / 2), q = prime(bits / 2);
  const mpz_class phi = (p - 1) * (q - 1);
  for (;;) {
    mpz_class d = random_source().get_z_bits(d_bits), e, g;
    mpz_setbit(d.get_mpz_t(), d_bits - 1);
    mpz_gcd(g.get_mpz_t(), d.get_mpz_t(), phi.get_mpz_t());
    if (g != 1) continue;
    mpz_invert(e.get_mpz_t(), d.get_mpz_t(), phi.get_mpz_t());
    return {p * q, e};
  }
}

// A true modulus that begins with the bytes of `top` (at most half of it)
// on its own byte boundaries, the rest random, of `bits` bits but for the
// leading zero bits of top's first byte: q chosen for the prime p so that
// p q just passes the number wanted, as vanity keys are made.
mpz_class modulus_with_top(const mpz_class& top, unsigned bits) {
  const mpz_class p = prime(bits / 2);
  const unsigned rest =
      bits - 8 * static_cast<unsigned>((mpz_sizeinbase(top.get_mpz_t(), 2) + 7) / 8);
  const mpz_class target = (top << rest) + random_source().get_z_bits(rest);
  mpz_class q;
  mpz_cdiv_q(q.get_mpz_t(), target.get_mpz_t(), p.get_mpz_t());
  return p * next_prime(q);
}

mpz_class from_bytes(const std::string& bytes) {
  mpz_class x;
  mpz_import(x.get_mpz_t(), bytes.size(), 1, 1, 1, 0, bytes.data());
  return x;
}

struct planted {
  const char* what;
  mpz_class n, e;
  weakness expected;
  severity level;
};

std::vector<planted> planted_keys() {
  const mpz_class f = 65537;
  const mpz_class square_root = prime(512);
  const mpz_class close = prime(512);
  const key wiener = wiener_key(1024, 200);
  const mpz_class fine = clean_modulus(1024);
  const mpz_class x = mpz_class(1) << 500;
  // n = 2^24 x² + (2^24 a + b) x + a b, x = 2^500: two primes of a round form.
  const mpz_class round = next_prime(x + 1000) * next_prime((x << 24) + 5000);
  const mpz_class cubic = (x * x * x) + 3 * x * x + 7;  // no true key, a form alone
  const std::string deadbeef = "\xde\xad\xbe\xef";
  std::string text = "Our own vanity modulus, made for the tests of the checks!";
  return {
      {"factor just below 2^20", mpz_class(1048573) * prime(1000), f, weakness::small_factor,
       severity::broken},
      {"even", 2 * prime(1023), f, weakness::even, severity::broken},
      {"prime", prime(1024), f, weakness::prime_modulus, severity::broken},
      {"square", square_root * square_root, f, weakness::perfect_power, severity::broken},
      {"cube", square_root * square_root * square_root, f, weakness::perfect_power,
       severity::broken},
      {"primes 2^100 apart", close * next_prime(close + (mpz_class(1) << 100)), f, weakness::fermat,
       severity::broken},
      {"ROCA, 512 bits", roca_prime(256, 39) * roca_prime(256, 39), f, weakness::roca,
       severity::broken},
      {"ROCA, 1024 bits", roca_prime(512, 71) * roca_prime(512, 71), f, weakness::roca,
       severity::broken},
      {"d of 200 bits", wiener.n, wiener.e, weakness::wiener, severity::broken},
      {"primes 2^500 + a and 2^524 + b", round, f, weakness::polynomial, severity::broken},
      {"x³ + 3x² + 7, x = 2^500", cubic, f, weakness::polynomial, severity::warning},
      {"20 bytes 0x5a on top", modulus_with_top(from_bytes(std::string(20, '\x5a')), 1024), f,
       weakness::pattern, severity::warning},
      {"deadbeef 4 times on top",
       modulus_with_top(from_bytes(deadbeef + deadbeef + deadbeef + deadbeef), 1024), f,
       weakness::pattern, severity::warning},
      {"one and 100 zero bits on top", modulus_with_top(mpz_class(1) << 100, 1024), f,
       weakness::pattern, severity::warning},
      {"text on top", modulus_with_top(from_bytes(text), 2048), f, weakness::pattern,
       severity::warning},
      {"e = 1", fine, 1, weakness::weak_exponent, severity::warning},
      {"e even", fine, 65536, weakness::weak_exponent, severity::warning},
      {"e = n", fine, fine, weakness::weak_exponent, severity::warning},
      {"e above n", fine, fine + 2, weakness::weak_exponent, severity::warning},
      {"e = 3", fine, 3, weakness::unusual_exponent, severity::warning},
      {"e = 65535", fine, 65535, weakness::unusual_exponent, severity::warning},
      {"1023 bits", clean_modulus(1023) | 1, f, weakness::short_modulus, severity::warning},
      {"16385 bits", (mpz_class(1) << 16384) + 1, f, weakness::unusual_size, severity::warning},
  };
}

const keychecks::settings fleet{1024};

TEST(KeyChecks, EachPlantedWeaknessIsFoundByItsCheckAndTheJudgement) {
  for (const planted& k : planted_keys()) {
    SCOPED_TRACE(k.what);
    const keychecks::verdict v = keychecks::check_of(k.expected).run(k.n, k.e, fleet);
    EXPECT_EQ(v.level, k.level);
    EXPECT_FALSE(v.reason.empty());
    EXPECT_FALSE(v.advice.empty());
    bool judged = false;
    for (const keychecks::judgement& j : keychecks::judge(k.n, &k.e, fleet))
      judged = judged || (j.id == k.expected && j.found.level == k.level);
    EXPECT_TRUE(judged);
  }
}

TEST(KeyChecks, CleanKeysOfEverySizeAreLeftAlone) {
  for (const unsigned bits : {1024u, 1536u, 2048u, 3072u, 4096u}) {
    for (int i = 0; i < 4; ++i) {
      const mpz_class n = clean_modulus(bits), e = 65537;
      const auto found = keychecks::judge(n, &e, fleet);
      EXPECT_TRUE(found.empty()) << bits
                                 << " bits: " << (found.empty() ? "" : found.front().found.reason);
    }
  }
}

TEST(KeyChecks, AnUnknownExponentRunsOnlyTheChecksOfTheModulus) {
  const key w = wiener_key(1024, 200);
  bool wiener = false;
  for (const keychecks::judgement& j : keychecks::judge(w.n, nullptr, fleet))
    wiener = wiener || j.id == weakness::wiener;
  EXPECT_FALSE(wiener);
}

TEST(KeyChecks, WienersBoundAndTheVerifiedCandidatesOnly) {
  // Far past n^(1/4) the continued fraction finds nothing.
  const key beyond = wiener_key(1024, 300);
  EXPECT_EQ(keychecks::check_wiener(beyond.n, beyond.e, fleet).level, severity::none);
  // A modulus and exponent of no key of Wiener's kind: a convergent's
  // candidate must split n to count.
  const mpz_class n = clean_modulus(1024), e = n / 3 + 1;
  EXPECT_EQ(keychecks::check_wiener(n, e, fleet).level, severity::none);
}

TEST(KeyChecks, TheSmallerPrimeKnownFindsFactorsBelow128Bits) {
  struct row {
    unsigned p_bits, n_bits;
    severity level;
  };
  for (const row r : {row{64, 2048, severity::broken}, row{127, 2048, severity::broken},
                      row{128, 2048, severity::none}, row{40, 128, severity::none},
                      row{31, 128, severity::broken}}) {
    SCOPED_TRACE(std::to_string(r.p_bits) + " of " + std::to_string(r.n_bits) + " bits");
    const mpz_class p = prime(r.p_bits), n = p * prime(r.n_bits - r.p_bits);
    const keychecks::settings one_key{1024, &p};
    EXPECT_EQ(keychecks::check_small_factor(n, 65537, one_key).level, r.level);
    // From n alone, no factor past trial division's bound.
    EXPECT_EQ(keychecks::check_small_factor(n, 65537, fleet).level, severity::none);
  }
}

TEST(KeyChecks, FermatNeedsPrimesCloserThanChanceAtTheirSize) {
  // Primes of 32 bits 1000 apart: within 2^20 steps, but random primes of
  // that size are as close once in a few million; a finding would say
  // nothing about how they were made.
  const mpz_class p = prime(32);
  EXPECT_EQ(keychecks::check_fermat(p * next_prime(p + 1000), 65537, fleet).level, severity::none);
  const mpz_class q = prime(200);
  EXPECT_EQ(keychecks::check_fermat(q * next_prime(q + 1000), 65537, fleet).level,
            severity::broken);
}

TEST(KeyChecks, PatternThresholdsSitWhereTheirChanceIsNegligible) {
  // 9 equal bytes (8 repeats) stay below the threshold of a 1024-bit
  // modulus, 11 reach it; 2^-64 is the chance either way on one below.
  EXPECT_EQ(keychecks::check_pattern(modulus_with_top(from_bytes(std::string(9, '\x5a')), 1024),
                                     65537, fleet)
                .level,
            severity::none);
  EXPECT_EQ(keychecks::check_pattern(modulus_with_top(from_bytes(std::string(11, '\x5a')), 1024),
                                     65537, fleet)
                .level,
            severity::warning);
}

TEST(KeyChecks, TheRocaFingerprintIsRareInRandomModuliOfEachSize) {
  EXPECT_LT(std::log2(keychecks::roca_chance(512)), -27);
  EXPECT_LT(std::log2(keychecks::roca_chance(1024)), -80);
  EXPECT_LT(std::log2(keychecks::roca_chance(2048)), -160);
  EXPECT_LT(std::log2(keychecks::roca_chance(4096)), -280);
  // A key of the generator's form but made with the M of another size is
  // not recognised: the fingerprint is the one the size was made with.
  const mpz_class wrong_m = roca_prime(512, 39) * roca_prime(512, 39);
  EXPECT_EQ(keychecks::check_roca(wrong_m, 65537, fleet).level, severity::none);
}

}  // namespace
