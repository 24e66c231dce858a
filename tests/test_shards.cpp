// The sharded batch GCD: moduli placed in groups by their digest, each
// group's product, and each group taken against the others' products and
// the small primes give every modulus the value the single batch GCD gives
// it, for every shape of sharing and every K; and the product file's
// number of any length, through the form it is written in.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "keyaudit/batch_gcd.h"
#include "keyaudit/shard_files.h"
#include "keyaudit/shards.h"
#include "keyaudit/shared_factors.h"
#include "random_numbers.h"
#include "scratch_dir.h"

namespace {

mpz_class prime(unsigned bits) { return random_numbers::prime<20270103>(bits); }

const std::vector<std::size_t> group_counts = {1, 2, 3, 5, 8, 40};

// p times a fresh prime, in a group other than each of `apart`'s for every
// K of at least `from`: the sharing crosses groups wherever it can.
mpz_class partner(const mpz_class& p, const std::vector<mpz_class>& apart, std::size_t from = 2) {
  for (;;) {
    const mpz_class n = p * prime(96);
    bool ok = true;
    for (std::size_t k : group_counts)
      for (const mpz_class& a : apart)
        if (k >= from && keyaudit::group_of(n, k) == keyaudit::group_of(a, k)) ok = false;
    if (ok) return n;
  }
}

// A modulus in the same group as `with` for every K: the sharing stays
// within one group.
mpz_class beside(const mpz_class& p, const mpz_class& with) {
  for (;;) {
    const mpz_class n = p * prime(64);
    if (std::all_of(group_counts.begin(), group_counts.end(), [&](std::size_t k) {
          return keyaudit::group_of(n, k) == keyaudit::group_of(with, k);
        }))
      return n;
  }
}

struct number_set {
  const char* name;
  std::vector<mpz_class> n;
};

std::vector<number_set> number_sets() {
  std::vector<number_set> sets;
  const auto clean = [](std::size_t count) {
    std::vector<mpz_class> x;
    for (std::size_t i = 0; i < count; ++i) x.push_back(prime(96) * prime(96));
    return x;
  };
  {
    std::vector<mpz_class> x = clean(6);
    const mpz_class p = prime(96), a = p * prime(96);
    x.push_back(a);
    x.push_back(beside(p, a));
    sets.push_back({"a prime shared within a group", x});
  }
  {
    std::vector<mpz_class> x = clean(6);
    const mpz_class p = prime(96), a = p * prime(96);
    x.push_back(a);
    x.push_back(partner(p, {a}));
    sets.push_back({"a prime shared across groups", x});
  }
  {
    std::vector<mpz_class> x = clean(5);
    const mpz_class p = prime(96), a = p * prime(96), b = partner(p, {a}, 3);
    x.insert(x.end(), {a, b, partner(p, {a, b}, 3)});
    sets.push_back({"a prime shared by three moduli in three groups", x});
  }
  {
    std::vector<mpz_class> x = clean(5);
    const mpz_class p = prime(96), q = prime(96), both = p * q;
    x.insert(x.end(), {both, partner(p, {both}), partner(q, {both})});
    sets.push_back({"a modulus whose two primes are both shared", x});
  }
  {
    std::vector<mpz_class> x = clean(6);
    x.push_back(mpz_class(1048573) * prime(96) * prime(96));
    sets.push_back({"a small factor", x});
  }
  {
    std::vector<mpz_class> x = clean(6);
    x.push_back(2 * prime(96) * prime(96));
    x.push_back(6 * prime(96) * prime(96));
    sets.push_back({"even moduli", x});
  }
  sets.push_back({"a group of one, others empty", clean(1)});
  sets.push_back({"fewer moduli than groups", clean(3)});
  return sets;
}

// What the steps do with the numbers: each group's distinct moduli and its
// product, then each group against the others and the small primes.
std::map<mpz_class, mpz_class> sharded_gcds(const std::vector<mpz_class>& x, std::size_t k) {
  std::vector<std::vector<mpz_class>> groups(k);
  for (const mpz_class& n : x) groups[keyaudit::group_of(n, k)].push_back(n);
  std::vector<mpz_class> products;
  for (std::vector<mpz_class>& g : groups) {
    std::sort(g.begin(), g.end());
    g.erase(std::unique(g.begin(), g.end()), g.end());
    products.push_back(keyaudit::product_of(g, {}));
  }
  std::map<mpz_class, mpz_class> found;
  for (std::size_t g = 0; g < k; ++g) {
    std::size_t next = 0;
    bool small = false;
    const keyaudit::product_source others = [&](mpz_class& into) {
      if (next == g) ++next;
      if (next < k) {
        into = products[next++];
        return true;
      }
      if (small) return false;
      into = keyaudit::small_primes_product();
      return small = true;
    };
    const std::vector<mpz_class> r = keyaudit::batch_gcd_against(groups[g], others, {});
    EXPECT_EQ(r.size(), groups[g].size());
    for (std::size_t i = 0; i < r.size(); ++i) found[groups[g][i]] = r[i];
  }
  return found;
}

TEST(ShardedBatchGcd, EveryGroupGivesEachModulusTheSingleRunsValue) {
  for (const number_set& set : number_sets()) {
    std::vector<mpz_class> numbers = set.n;
    numbers.push_back(keyaudit::small_primes_product());
    const std::vector<mpz_class> single = keyaudit::batch_gcd(numbers, {});
    std::size_t sharing = 0;
    for (std::size_t i = 0; i < set.n.size(); ++i) sharing += single[i] != 1;
    if (set.n.size() > 3) {
      EXPECT_GT(sharing, 0u) << set.name;  // the set plants what it names
    }
    for (std::size_t k : group_counts) {
      const std::map<mpz_class, mpz_class> sharded = sharded_gcds(set.n, k);
      ASSERT_EQ(sharded.size(), set.n.size()) << set.name << ", K = " << k;
      for (std::size_t i = 0; i < set.n.size(); ++i)
        EXPECT_EQ(sharded.at(set.n[i]), single[i])
            << set.name << ", K = " << k << ", modulus " << i;
    }
  }
}

TEST(ShardedBatchGcd, GroupsOfAModulusAreOneEverywhere) {
  const mpz_class n = prime(96) * prime(96);
  for (std::size_t k : group_counts) {
    EXPECT_LT(keyaudit::group_of(n, k), k);
    EXPECT_EQ(keyaudit::group_of(n, k), keyaudit::group_of(mpz_class(n), k));
  }
  EXPECT_EQ(keyaudit::group_of(n, 1), 0u);
}

// A number written as a product file writes it and read back, the lengths
// and digests agreeing.
void round_trip(const mpz_class& x, const std::string& path) {
  std::string written;
  {
    keyaudit::output_file out(path);
    written = keyaudit::write_magnitude(out, x);
    out.commit();
  }
  std::FILE* in = std::fopen(path.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  mpz_class back;
  const std::string read = keyaudit::read_magnitude(in, keyaudit::magnitude_bytes(x), back);
  std::fclose(in);
  EXPECT_EQ(read, written);
  EXPECT_TRUE(back == x);
}

TEST(ProductMagnitude, RoundTripsNumbersOfEveryShortLength) {
  scratch_dir dir;
  for (unsigned bits : {0u, 1u, 7u, 8u, 9u, 63u, 64u, 65u, 1000u, 8u << 20}) {
    mpz_class x = bits == 0 ? mpz_class(0) : random_numbers::source<20270103>().get_z_bits(bits);
    if (bits > 0) mpz_setbit(x.get_mpz_t(), bits - 1);
    round_trip(x, (dir.path() / "product").string());
  }
}

// Free memory as the kernel counts it for a new allocation.
std::uint64_t available_bytes() {
  std::FILE* f = std::fopen("/proc/meminfo", "r");
  if (f == nullptr) return 0;
  char line[256];
  unsigned long long kib = 0;
  while (std::fgets(line, sizeof line, f) != nullptr)
    if (std::sscanf(line, "MemAvailable: %llu kB", &kib) == 1) break;
  std::fclose(f);
  return std::uint64_t{kib} << 10;
}

// A length past 2^32 bytes, which a 32-bit size cannot state.  The number
// holds 4 GiB, and only one is held at a time: written, freed, and read
// back against its digest and the bits set in it.  Slow (half a minute).
TEST(ProductMagnitude, RoundTripsALengthPastThirtyTwoBits) {
  if (available_bytes() < (std::uint64_t{6} << 30))
    GTEST_SKIP() << "needs 6 GiB of available memory for one number of 4 GiB";
  scratch_dir dir;
  const std::string path = (dir.path() / "product").string();
  const std::uint64_t bytes = (std::uint64_t{1} << 32) + 3;
  const std::vector<mp_bitcnt_t> set = {5, 8 * 4096 + 5, mp_bitcnt_t{8} * bytes - 1};
  std::string written;
  {
    mpz_class x;
    for (mp_bitcnt_t bit : set) mpz_setbit(x.get_mpz_t(), bit);
    ASSERT_EQ(keyaudit::magnitude_bytes(x), bytes);
    keyaudit::output_file out(path);
    written = keyaudit::write_magnitude(out, x);
    out.commit();
  }
  std::FILE* in = std::fopen(path.c_str(), "rb");
  ASSERT_NE(in, nullptr);
  mpz_class back;
  EXPECT_EQ(keyaudit::read_magnitude(in, bytes, back), written);
  std::fclose(in);
  EXPECT_EQ(keyaudit::magnitude_bytes(back), bytes);
  EXPECT_EQ(mpz_popcount(back.get_mpz_t()), set.size());
  for (mp_bitcnt_t bit : set) EXPECT_EQ(mpz_tstbit(back.get_mpz_t(), bit), 1) << bit;
}

}  // namespace
