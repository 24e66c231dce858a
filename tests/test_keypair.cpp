#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <tuple>

#include "keygen/command_line.h"
#include "keygen/keypair.h"
#include "scripted_bytes.h"

using keygen::choose_public_exponent;
using keygen::draw_prime;
using keygen::find_private_exponent;
using keygen::random_number;

TEST(RandomNumber, ShiftsFourBitsPerByteSoNeighboursCarry) {
  struct row {
    std::vector<int> bytes;
    long count;
    unsigned long expected;
  };
  const row rows[] = {
      {{}, 0, 0},
      {{7}, -1, 0},
      {{0xab}, 1, 0xab},
      {{1, 2, 3}, 3, 0x100 + 0x20 + 3},
      {{255, 255}, 2, 255 * 16 + 255},  // 0x10ef: overlapping nibbles add with carry
      {{0x12, 0x34, 0x56}, 3, 5526},
  };
  for (const auto& r : rows) {
    scripted_bytes script(r.bytes);
    EXPECT_EQ(random_number(script.source(), r.count), r.expected);
    EXPECT_EQ(script.used(), static_cast<std::size_t>(r.count > 0 ? r.count : 0));
  }
}

TEST(DrawPrime, TakesHalfTheDigitsLessOneInBytes) {
  struct row {
    int D;
    long bytes;
    int length;
  };
  const row rows[] = {{8, 3, 16},  {9, 4, 17},      {10, 4, 20},
                      {11, 5, 22}, {256, 127, 512}, {512, 255, 1024}};
  for (const auto& r : rows) {
    EXPECT_EQ(keygen::prime_bytes(r.D), r.bytes) << "D = " << r.D;
    // Twice as many bytes as one candidate needs, so a wrong count shows.
    scripted_bytes script(std::vector<int>(static_cast<std::size_t>(2 * r.bytes), 0x5a));
    draw_prime(script.source(), r.D, r.length);
    EXPECT_EQ(script.used(), static_cast<std::size_t>(r.bytes)) << "D = " << r.D;
  }
}

TEST(SplitBits, GivesTheOddBitToTheFirstPrime) {
  const std::tuple<int, int, int> rows[] = {
      {32, 16, 16}, {33, 17, 16}, {35, 18, 17}, {1024, 512, 512}, {2049, 1025, 1024}};
  for (const auto& [bits, first, second] : rows) {
    const auto lengths = keygen::split_bits(bits);
    EXPECT_EQ(lengths.first, first) << bits;
    EXPECT_EQ(lengths.second, second) << bits;
  }
}

TEST(BringToLength, KeepsTheLowBitsAndSetsTheTopTwo) {
  struct row {
    mpz_class x;
    int length;
    mpz_class expected;
  };
  const mpz_class big = (mpz_class(1) << 600) + 0x1234;
  const row rows[] = {
      {0, 16, 0xc000},                                   // a short candidate is extended
      {0x5, 16, 0xc005},         {0x10fef, 16, 0xcfef},  // the bit above the length is dropped
      {0xa0c2, 16, 0xe0c2},                              // one top bit already set
      {0xec1b, 16, 0xec1b},                              // both set: unchanged
      {0x12345678, 20, 0xc5678}, {0xff, 2, 3},          {big, 512, (mpz_class(3) << 510) + 0x1234},
  };
  for (const auto& r : rows) {
    const mpz_class y = keygen::bring_to_length(r.x, r.length);
    EXPECT_EQ(y, r.expected) << r.x.get_str(16) << " to " << r.length;
    EXPECT_EQ(mpz_sizeinbase(y.get_mpz_t(), 2), static_cast<std::size_t>(r.length));
  }
}

TEST(DrawPrime, SearchesUpwardFromTheCandidateBroughtToLength) {
  struct row {
    std::vector<int> bytes;
    unsigned long expected;
  };
  const row rows[] = {
      {{0, 0, 0}, 49157},           // 0 becomes 0xc000, then up through even numbers too
      {{0xff, 0xff, 0xff}, 53231},  // 0x10fef loses its top bit: 0xcfef, itself prime
      {{0x9c, 0x3f, 0xd2}, 57557},  // 0xa0c2 becomes 0xe0c2
      {{0xe7, 0x51, 0x0b}, 60443},  // 0xec1b is a prime start and the result
      // 0xfff5 lies above 65521, the last prime of 16 bits: fresh bytes, 0x123
      // becomes 0xc123, and upward to 49451.
      {{0xff, 0x0f, 0x05, 0x01, 0x02, 0x03}, 49451},
  };
  for (const auto& r : rows) {
    scripted_bytes script(r.bytes);
    EXPECT_EQ(draw_prime(script.source(), 8, 16), r.expected);
    EXPECT_TRUE(script.all_used());
  }
}

namespace {

// The search as it reads without the sieve: every integer upward through the test.
std::optional<mpz_class> plain_search(mpz_class x, const mpz_class& end) {
  for (; x < end; ++x)
    if (mpz_probab_prime_p(x.get_mpz_t(), 25) != 0) return x;
  return std::nullopt;
}

std::string text_of(const std::optional<mpz_class>& x) { return x ? x->get_str() : "none"; }

}  // namespace

TEST(FirstProbablePrime, FindsSmallPrimesAndStopsAtTheEnd) {
  struct row {
    unsigned long start, end, bound;
    std::optional<unsigned long> expected;
  };
  const row rows[] = {
      {0, 100, 0, 2},  // 0 and 1 end at 2
      {1, 100, 0, 2},
      {8, 100, 0, 11},    // even numbers are tested too
      {2, 100, 1000, 2},  // a sieving prime is found, not sieved away
      {8, 100, 1000, 11},
      {997, 2000, 997, 997},      // the bound itself is tested alone
      {998, 2000, 997, 1009},     // just above it the sieve takes over
      {90, 97, 0, std::nullopt},  // no prime from 90 to 96
      {90, 97, 1000, std::nullopt},
      {90, 98, 1000, 97},
      {65522, 65536, 10007, std::nullopt},  // none left below 2^16
      {31398, 31500, 1000, 31469},          // a gap of 72: several windows
  };
  for (const auto& r : rows) {
    const auto got = keygen::first_probable_prime(r.start, r.end, r.bound);
    const std::optional<mpz_class> expected =
        r.expected ? std::optional<mpz_class>(*r.expected) : std::nullopt;
    EXPECT_EQ(text_of(got), text_of(expected))
        << "from " << r.start << " below " << r.end << ", bound " << r.bound;
  }
}

TEST(FirstProbablePrime, SieveAgreesWithThePlainSearchAroundTheBound) {
  // 10007 is prime, so taking the bound itself into the sieve would show.
  const unsigned long bound = 10007;
  for (unsigned long start = bound - 1500; start <= bound + 1500; ++start) {
    // Ranges longer than any gap here, and ranges that often hold no prime.
    const mpz_class end = start + 120;
    ASSERT_EQ(text_of(keygen::first_probable_prime(start, end, bound)),
              text_of(plain_search(start, end)))
        << "from " << start;
    ASSERT_EQ(text_of(keygen::first_probable_prime(start, start + 20, bound)),
              text_of(plain_search(start, start + 20)))
        << "from " << start << ", short range";
  }
}

TEST(FirstProbablePrime, SieveAgreesWithThePlainSearchAtKeyLengths) {
  gmp_randclass rng(gmp_randinit_mt);
  rng.seed(20261222);
  const std::pair<int, int> rows[] = {{64, 200}, {128, 200}, {256, 200}, {512, 100}, {1024, 20}};
  for (const auto& [length, starts] : rows) {
    const mpz_class end = mpz_class(1) << length;
    const unsigned long bound = keygen::sieve_bound(length);
    for (int k = 0; k < starts; ++k) {
      const mpz_class start = keygen::bring_to_length(rng.get_z_bits(length), length);
      ASSERT_EQ(text_of(keygen::first_probable_prime(start, end, bound)),
                text_of(plain_search(start, end)))
          << length << " bits from " << start.get_str(16);
    }
  }
  // The last starts below 2^64 (2^64 - 59 is the largest prime) with a bound
  // of each size.
  const mpz_class end = mpz_class(1) << 64;
  for (const unsigned long bound : {0UL, 1'000UL, keygen::sieve_bound(2048)})
    for (mpz_class start = end - 100; start < end; ++start)
      ASSERT_EQ(text_of(keygen::first_probable_prime(start, end, bound)),
                text_of(plain_search(start, end)))
          << "from " << start << ", bound " << bound;
}

TEST(DrawPrime, ModulusHasExactlyTheBitsAsked) {
  std::mt19937_64 rng(20261222);
  const keygen::byte_source next_byte = [&rng] { return static_cast<int>(rng() & 0xff); };
  std::vector<int> sizes;
  for (int bits = 32; bits <= 35; ++bits) sizes.insert(sizes.end(), 150, bits);
  std::uniform_int_distribution<int> any_size(36, 700);
  for (int k = 0; k < 300; ++k) sizes.push_back(any_size(rng));
  for (const int bits : sizes) {
    const int D = keygen::digit_count(bits);
    const auto lengths = keygen::split_bits(bits);
    const mpz_class p = draw_prime(next_byte, D, lengths.first);
    const mpz_class q = draw_prime(next_byte, D, lengths.second);
    const mpz_class n = p * q;
    ASSERT_EQ(mpz_sizeinbase(n.get_mpz_t(), 2), static_cast<std::size_t>(bits))
        << "p = " << p << ", q = " << q;
    ASSERT_NE(mpz_probab_prime_p(p.get_mpz_t(), 25), 0) << p;
    ASSERT_NE(mpz_probab_prime_p(q.get_mpz_t(), 25), 0) << q;
  }
}

TEST(ChoosePublicExponent, SuppliedValueIsUsedWithoutDrawing) {
  scripted_bytes none({});
  EXPECT_EQ(choose_public_exponent(3233, 3120, 8, 65537, none.source()), 65537);
  EXPECT_EQ(choose_public_exponent(3233, 3120, 8, 0xffffffffu, none.source()), 0xffffffffUL);
  EXPECT_EQ(none.used(), 0u);
}

TEST(ChoosePublicExponent, DrawnValueIsHalvedBelowNThenSteppedToCoprime) {
  // p = 41161, q = 60443.  The 8 bytes give 0x10eca86418 (37 bits), halved
  // five times to 0x87654320, then stepped past 0x87654321 (a multiple of 3,
  // as phi is) and 0x87654322 (even) to 0x87654323.
  const mpz_class p = 41161, q = 60443, n = p * q, phi = (p - 1) * (q - 1);
  scripted_bytes script({0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88});
  const mpz_class e = choose_public_exponent(n, phi, 8, 0, script.source());
  EXPECT_EQ(e, mpz_class("87654323", 16));
  EXPECT_TRUE(script.all_used());
  EXPECT_EQ(gcd(e, phi), 1);
}

TEST(ChoosePublicExponent, DrawnValueEdges) {
  // n = 35 = 5 * 7, phi = 24.  Each start is the last of the 8 bytes.
  struct row {
    int start;
    unsigned long expected;
    const char* why;
  };
  const row rows[] = {
      {35, 19, "a start equal to n is halved too: 17, then 18 and 19"},
      {7, 11, "a start coprime to phi is still stepped: 8, 9, 10, 11"},
      {34, 35, "a start just below n is not halved, and the step may reach n"},
  };
  for (const auto& r : rows) {
    scripted_bytes script({0, 0, 0, 0, 0, 0, r.start / 16, r.start % 16});
    EXPECT_EQ(choose_public_exponent(35, 24, 8, 0, script.source()), r.expected) << r.why;
  }
}

TEST(FindPrivateExponent, AcceptsOnlyTrueInverses) {
  struct row {
    unsigned long e, phi;
    bool accepted;
    const char* why;
  };
  const row rows[] = {
      {17, 3120, true, "coprime"},
      {3, 20, true, "coprime, s negative"},
      {65537, 3120, true, "e above phi"},
      {1, 3120, false, "e = 1 gives s = 1"},
      {3121, 3120, false, "e = 1 mod phi gives s = 1"},
      {5, 20, false, "e divides phi"},
      {6, 20, false, "shares a factor without dividing: no inverse exists"},
      {6240, 3120, false, "phi divides e: s = 0 would give d = 0"},
  };
  for (const auto& r : rows) {
    const mpz_class e = r.e, phi = r.phi;
    const auto d = find_private_exponent(e, phi);
    ASSERT_EQ(d.has_value(), r.accepted) << r.why;
    if (d) {
      EXPECT_GT(*d, 0) << r.why;
      EXPECT_LT(*d, phi) << r.why;
      EXPECT_EQ(mpz_class(e * *d % phi), 1) << r.why;
    }
  }
}

TEST(KeysAgree, HoldsForAWorkingPairOnly) {
  EXPECT_TRUE(keygen::keys_agree(17, 2753, 3233));
  EXPECT_FALSE(keygen::keys_agree(17, 2754, 3233));
  EXPECT_FALSE(keygen::keys_agree(17, 0, 3233));
}
