#include "keygen/keypair.h"

#include <gtest/gtest.h>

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
  const std::pair<int, long> rows[] = {{8, 3}, {9, 4}, {10, 4}, {11, 5}, {256, 127}, {512, 255}};
  for (const auto& [D, bytes] : rows) {
    EXPECT_EQ(keygen::prime_bytes(D), bytes) << "D = " << D;
    scripted_bytes script(std::vector<int>(static_cast<std::size_t>(bytes), 0x5a));
    draw_prime(script.source(), D);
    EXPECT_TRUE(script.all_used()) << "D = " << D;
  }
}

TEST(DrawPrime, SearchesUpwardFromTheDrawnStart) {
  struct row {
    std::vector<int> bytes;
    unsigned long expected;
  };
  const row rows[] = {
      {{0, 0, 0}, 2},           // 0 ends at 2
      {{0, 0, 1}, 2},           // so does 1
      {{0, 0, 2}, 2},           // a prime start is the result
      {{0, 0, 8}, 11},          // even candidates are passed through the test too
      {{0x12, 0x34, 0x56}, 5527},
      {{0x9c, 0x3f, 0xd2}, 41161},
  };
  for (const auto& r : rows) {
    scripted_bytes script(r.bytes);
    EXPECT_EQ(draw_prime(script.source(), 8), r.expected);
  }
}

TEST(ChoosePublicExponent, SuppliedValueIsUsedWithoutDrawing) {
  scripted_bytes none({});
  EXPECT_EQ(choose_public_exponent(3233, 3120, 8, 65537, none.source()), 65537);
  EXPECT_EQ(choose_public_exponent(3233, 3120, 8, 0xffffffffu, none.source()), 0xffffffffUL);
  EXPECT_EQ(none.used(), 0u);
}

TEST(ChoosePublicExponent, DrawnValueIsHalvedBelowNThenSteppedToCoprime) {
  // p = 41161, q = 60443.  The 8 bytes give 0x10eca86420 (36 bits), halved
  // five times to 0x87654321, then stepped past 0x87654322 (even) to 0x87654323.
  const mpz_class p = 41161, q = 60443, n = p * q, phi = (p - 1) * (q - 1);
  scripted_bytes script({0xff, 0xee, 0xdd, 0xcc, 0xbb, 0xaa, 0x99, 0x88});
  const mpz_class e = choose_public_exponent(n, phi, 8, 0, script.source());
  EXPECT_EQ(e, mpz_class("87654323", 16));
  EXPECT_TRUE(script.all_used());
  EXPECT_EQ(gcd(e, phi), 1);
}

TEST(ChoosePublicExponent, StepsEvenWhenTheHalvedValueIsCoprime) {
  // 6 is below n = 35 and 7 would be coprime to phi = 24 too: e is 7, never 6.
  scripted_bytes script({0, 0, 0, 0, 0, 0, 0, 6});
  EXPECT_EQ(choose_public_exponent(35, 24, 8, 0, script.source()), 7);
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
