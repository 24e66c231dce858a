// The shared-factor stage: the gcds each number has with the others, from
// the batch GCD's own gcds, against every pair's gcd taken one at a time;
// a clustered fleet's findings against a grouping by the primes planted;
// and small factors divided out before moduli are paired.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "keyaudit/checks.h"
#include "keyaudit/key_forms.h"
#include "keyaudit/shared_factors.h"
#include "random_numbers.h"

namespace {

mpz_class prime(unsigned bits) { return random_numbers::prime<20270104>(bits); }

// For each number, the distinct gcds other than 1 with each other one.
std::vector<std::vector<mpz_class>> naive_gcds_with_others(const std::vector<mpz_class>& x) {
  std::vector<std::vector<mpz_class>> out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    std::set<mpz_class> gcds;
    for (std::size_t j = 0; j < x.size(); ++j) {
      if (j == i) continue;
      mpz_class g;
      mpz_gcd(g.get_mpz_t(), x[i].get_mpz_t(), x[j].get_mpz_t());
      if (g != 1) gcds.insert(g);
    }
    out[i].assign(gcds.begin(), gcds.end());
  }
  return out;
}

TEST(GcdsWithOthers, EqualEveryPairsGcdTakenOneAtATime) {
  const mpz_class p = prime(40), q = prime(40), r = prime(40), s = prime(40), t = prime(40);
  const auto fresh = [] { return prime(40); };
  const std::vector<std::pair<std::string, std::vector<mpz_class>>> sets = {
      {"nothing shared", {p * q, r * s, t * fresh()}},
      {"a cluster on one prime", {p * fresh(), p * fresh(), p * fresh(), p * fresh(), q * r}},
      {"two clusters and a key in both", {p * fresh(), p * fresh(), p * q, q * fresh(), q * r}},
      {"every factor shared: a triangle", {p * q, p * r, q * r}},
      {"a triangle beside a cluster", {p * q, p * r, q * r, s * fresh(), s * fresh(), s * t}},
      {"a chain", {p * q, q * r, r * s, s * t, t * fresh()}},
      {"repeats", {p * q, p * q, r * s, r * s, r * s, p * t}},
      {"powers", {p * p, p * p * p, p * q * q, q * fresh(), r * r * r, r}},
      {"two primes shared by two", {p * q * r, p * q * s, t * fresh()}},
      {"one number", {p * q}},
      {"none", {}},
  };
  for (const auto& [name, x] : sets)
    for (const unsigned threads : {1u, 3u})
      EXPECT_EQ(keyaudit::gcds_with_others(x, threads), naive_gcds_with_others(x))
          << name << ", " << threads << " threads";
}

// Keys added one a line to a collection, audited, and the findings of one
// kind read back as sets of places.
class SharedPrimes : public ::testing::Test {
 protected:
  void add(const mpz_class& n) { keys_.add_rsa("fleet", keys_.keys.size() + 1, n, 65537); }
  // Each finding of `kind` as its places and its factor_bits field, if any.
  std::set<std::pair<std::set<std::string>, std::string>> findings(keyaudit::finding_kind kind) {
    keyaudit::audit_options o;
    o.min_bits = 64;
    o.batch.threads = 3;
    std::set<std::pair<std::set<std::string>, std::string>> out;
    for (const keyaudit::finding& f : keyaudit::audit(keys_, o)) {
      if (f.kind != kind) continue;
      std::set<std::string> places;
      for (std::size_t k : f.keys) places.insert(keys_.keys[k].place());
      std::string bits;
      for (const auto& [name, value] : f.fields)
        if (name == "factor_bits" || name == "factor") bits = value;
      out.emplace(places, bits);
    }
    return out;
  }
  keyaudit::collection keys_;
};

TEST_F(SharedPrimes, AClusteredFleetsFindingsAreItsGroupingByPrime) {
  // Clusters of 2 to 40 keys, each on a prime of its own; keys whose two
  // primes are each another cluster's; keys that add a small factor to a
  // cluster's prime; clean keys between them.
  std::vector<mpz_class> planted;
  std::vector<mpz_class> fleet;
  for (unsigned size : {2u, 3u, 5u, 8u, 13u, 40u, 2u, 21u}) {
    planted.push_back(prime(96));
    for (unsigned i = 0; i < size; ++i) fleet.push_back(planted.back() * prime(96));
  }
  fleet.push_back(planted[0] * planted[5]);
  fleet.push_back(planted[1] * planted[7]);
  fleet.push_back(3 * planted[2] * prime(94));
  fleet.push_back(1048573 * planted[6] * prime(80));
  const mpz_class alone = prime(96);
  planted.push_back(alone);
  fleet.push_back(5 * alone * prime(90));  // a small factor, its prime shared with no one
  for (int i = 0; i < 30; ++i) fleet.push_back(prime(96) * prime(96));
  std::shuffle(fleet.begin(), fleet.end(), std::mt19937(7));
  for (const mpz_class& n : fleet) add(n);

  // Independently: each planted prime with every key it divides.
  std::set<std::pair<std::set<std::string>, std::string>> expected;
  for (const mpz_class& p : planted) {
    std::set<std::string> holders;
    for (const keyaudit::public_key& k : keys_.keys)
      if (mpz_divisible_p(k.n.get_mpz_t(), p.get_mpz_t())) holders.insert(k.place());
    if (holders.size() > 1)
      expected.emplace(holders, std::to_string(mpz_sizeinbase(p.get_mpz_t(), 2)));
  }
  ASSERT_EQ(expected.size(), planted.size() - 1);
  EXPECT_EQ(findings(keyaudit::finding_kind::shared_prime), expected);
}

TEST_F(SharedPrimes, KeysSharingOnlySmallFactorsShareNoPrime) {
  const mpz_class p = prime(100);
  add(3 * prime(100) * prime(100));  // 1: 3 with 2 and 3, nothing else
  add(3 * prime(100) * prime(100));
  add(3 * 5 * prime(100) * prime(100));
  add(1048573 * prime(100) * prime(100));  // 4: the largest small prime, with 5
  add(1048573 * mpz_class(1048573) * prime(100) * prime(100));
  add(7 * p * prime(100));  // 6: a small factor each and a prime shared
  add(11 * p * prime(100));
  for (int i = 0; i < 5; ++i) add(prime(100) * prime(100));

  using found = std::set<std::pair<std::set<std::string>, std::string>>;
  EXPECT_EQ(findings(keyaudit::finding_kind::shared_prime),
            (found{{{"fleet:6", "fleet:7"}, std::to_string(mpz_sizeinbase(p.get_mpz_t(), 2))}}));
  EXPECT_EQ(findings(keyaudit::finding_kind::small_factor), (found{{{"fleet:1"}, "3"},
                                                                   {{"fleet:2"}, "3"},
                                                                   {{"fleet:3"}, "3"},
                                                                   {{"fleet:4"}, "1048573"},
                                                                   {{"fleet:5"}, "1048573"},
                                                                   {{"fleet:6"}, "7"},
                                                                   {{"fleet:7"}, "11"}}));
}

}  // namespace
