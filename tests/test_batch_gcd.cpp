// The batch GCD, whole and in groups folded onto each other, against the
// gcd of each number with the product of the others taken one number at a
// time; the remainders of one number by many; and the progress line's
// steps, which must end at their total for every grouping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "keyaudit/batch_gcd.h"
#include "random_numbers.h"

namespace {

using keyaudit::batch_gcd;

mpz_class prime(unsigned bits) { return random_numbers::prime<20270102>(bits); }

using random_numbers::naive_gcds;

// `count` products of two primes of `bits` bits, none shared.
std::vector<mpz_class> clean(std::size_t count, unsigned bits = 64) {
  std::vector<mpz_class> x;
  for (std::size_t i = 0; i < count; ++i) x.push_back(prime(bits) * prime(bits));
  return x;
}

struct number_set {
  std::string name;
  std::vector<mpz_class> x;
  std::vector<std::size_t> sharing;  // indexes whose gcd must not be 1
};

std::vector<number_set> number_sets() {
  const mpz_class p = prime(64), q = prime(64), r = prime(64);
  std::vector<number_set> sets;
  {
    std::vector<mpz_class> x = clean(12);
    x[0] = p * prime(64);
    x[1] = p * prime(64);
    sets.push_back({"a prime shared within the first group", x, {0, 1}});
  }
  {
    std::vector<mpz_class> x = clean(12);
    x[0] = p * prime(64);
    x[11] = p * prime(64);
    sets.push_back({"a prime shared across groups", x, {0, 11}});
  }
  {
    std::vector<mpz_class> x = clean(13);
    x[0] = p * prime(64);
    x[6] = p * prime(64);
    x[12] = p * prime(64);
    sets.push_back({"three moduli in three groups", x, {0, 6, 12}});
  }
  {
    std::vector<mpz_class> x = clean(10);
    x[2] = p * q;
    x[5] = p * prime(64);
    x[9] = q * prime(64);
    sets.push_back({"both primes of one shared, each with another", x, {2, 5, 9}});
  }
  {
    std::vector<mpz_class> x = clean(9);
    x[4] = 3 * x[4];
    x[7] = 3 * x[7];
    x[8] = 65521 * prime(120);
    sets.push_back({"a small factor shared, a lone one not", x, {4, 7}});
  }
  {
    std::vector<mpz_class> x = clean(7);
    x[1] = 2 * prime(127);
    x[6] = 2 * prime(127);
    sets.push_back({"even moduli", x, {1, 6}});
  }
  {
    std::vector<mpz_class> x = clean(8);
    x[3] = x[5];
    x.push_back(p * q * r);
    x.push_back(r * r);
    sets.push_back({"a duplicate, three primes in one and a square", x, {3, 5, 8, 9}});
  }
  sets.push_back({"two numbers, more groups than numbers", {p * q, q * r}, {0, 1}});
  sets.push_back({"three coprime numbers", clean(3), {}});
  {
    // Numbers of very different sizes: the scaled tree's precision follows
    // the smallest leaf.
    std::vector<mpz_class> x = clean(6, 32);
    x[0] = p * prime(1000);
    x[5] = p * prime(12);
    x.push_back(mpz_class(2 * 3 * 5 * 7));
    x.push_back(mpz_class(11));
    sets.push_back({"sizes from 4 to 1064 bits", x, {0, 5}});
  }
  return sets;
}

TEST(BatchGcd, EveryGroupingGivesEveryNumberItsGcdWithTheOthers) {
  for (const number_set& set : number_sets()) {
    const std::vector<mpz_class> expected = naive_gcds(set.x);
    for (std::size_t i : set.sharing) ASSERT_NE(expected[i], 1) << set.name << ": the plant took";
    // A group of one, groups of two, uneven groups, one group a number.
    for (const std::size_t groups : {1u, 2u, 3u, 5u, 100u}) {
      for (const unsigned threads : {1u, 3u}) {
        keyaudit::batch_options o;
        o.groups = groups;
        o.threads = threads;
        EXPECT_EQ(batch_gcd(set.x, o), expected)
            << set.name << ", " << groups << " groups, " << threads << " threads";
      }
    }
  }
}

TEST(BatchGcd, FreedLevelsRebuiltGiveTheSameGcds) {
  // Deep enough that the stride keeps some levels and rebuilds the others.
  std::vector<mpz_class> x = clean(300, 48);
  const mpz_class p = prime(48);
  x[0] = p * prime(48);
  x[150] = p * prime(48);
  x[299] = 7 * prime(90);
  x[17] = 7 * prime(90);
  const std::vector<mpz_class> expected = naive_gcds(x);
  for (const std::size_t groups : {1u, 3u}) {
    keyaudit::batch_options o;
    o.groups = groups;
    o.threads = 2;
    o.tree_bytes = 0;
    EXPECT_EQ(batch_gcd(x, o), expected) << groups << " groups";
  }
}

TEST(BatchGcd, NoNumbersOrOneNumber) {
  EXPECT_TRUE(batch_gcd({}, {}).empty());
  EXPECT_EQ(batch_gcd({mpz_class(15)}, {}), std::vector<mpz_class>{1});
  keyaudit::batch_options o;
  o.groups = 4;
  EXPECT_EQ(batch_gcd({mpz_class(15)}, o), std::vector<mpz_class>{1});
}

TEST(BatchGcd, ProgressEndsAtItsTotalForEveryGrouping) {
  const std::vector<mpz_class> x = clean(37, 40);
  for (const std::size_t budget : {keyaudit::default_tree_bytes, std::size_t{0}}) {
    for (const std::size_t groups : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 9u, 37u}) {
      keyaudit::batch_options o;
      o.groups = groups;
      o.threads = 2;
      o.tree_bytes = budget;
      std::size_t calls = 0, last_done = 0, last_total = 0;
      bool in_order = true;
      o.progress = [&](std::size_t done, std::size_t total) {
        in_order =
            in_order && done == calls + 1 && done <= total && (calls == 0 || total == last_total);
        ++calls;
        last_done = done;
        last_total = total;
      };
      batch_gcd(x, o);
      EXPECT_TRUE(in_order) << groups << " groups, budget " << budget;
      EXPECT_GT(calls, 0u);
      EXPECT_EQ(last_done, last_total) << groups << " groups, budget " << budget;
    }
  }
}

TEST(BatchRemainders, EachNumberLeavesWhatDivisionLeaves) {
  std::vector<mpz_class> x = clean(21, 50);
  x.push_back(mpz_class(2));
  x.push_back(prime(200));
  x.push_back(x[3]);  // a divisor of a gives 0
  const mpz_class a = x[3] * prime(300);
  for (const mpz_class& m :
       std::vector<mpz_class>{1, a, a + 1, 5, x[3] * x[4] * x[5] - 1,
                              random_numbers::source<20270102>().get_z_bits(4000)}) {
    std::vector<mpz_class> expected;
    for (const mpz_class& n : x) expected.push_back(m % n);
    for (const unsigned threads : {1u, 4u})
      EXPECT_EQ(keyaudit::batch_remainders(m, x, threads), expected) << m << " " << threads;
  }
}

}  // namespace
