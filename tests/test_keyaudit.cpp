// The batch GCD against gcds taken one pair at a time, its split into
// groups, the checks of single moduli at their bounds, and the audit's
// findings over a fleet with each weakness planted.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "keyaudit/batch_gcd.h"
#include "keyaudit/checks.h"
#include "keyaudit/key_forms.h"
#include "keyaudit/report.h"
#include "keychecks/fermat.h"
#include "keychecks/small_factors.h"
#include "random_numbers.h"

namespace {

using keyaudit::batch_gcd;

mpz_class prime(unsigned bits) { return random_numbers::prime<20261224>(bits); }

using random_numbers::naive_gcds;

// Moduli of two 48-bit primes, some sharing one, one sharing both its
// primes with two others, and a duplicate; below six, the first two share
// a prime.
std::vector<mpz_class> planted_moduli(std::size_t count) {
  std::vector<mpz_class> x;
  for (std::size_t i = 0; i < count; ++i) x.push_back(prime(48) * prime(48));
  const mpz_class p = prime(48), q = prime(48);
  if (count < 6) {
    x[0] = p * prime(48);
    x[1] = p * prime(48);
    return x;
  }
  x[1] = p * prime(48);
  x[count / 2] = p * q;
  x[count - 2] = q * prime(48);
  x[count - 1] = x[3];
  return x;
}

TEST(BatchGcd, AgreesWithNaiveGcdsForEveryGroupingAndThreadCount) {
  for (const std::size_t count : {2u, 3u, 6u, 17u, 64u}) {
    const std::vector<mpz_class> x = planted_moduli(count);
    const std::vector<mpz_class> expected = naive_gcds(x);
    ASSERT_NE(expected[1], 1);  // the plants took
    for (const std::size_t groups : {1u, 2u, 3u, 5u, 64u}) {
      for (const unsigned threads : {1u, 4u}) {
        keyaudit::batch_options o;
        o.groups = groups;
        o.threads = threads;
        EXPECT_EQ(batch_gcd(x, o), expected)
            << count << " numbers, " << groups << " groups, " << threads << " threads";
      }
    }
  }
}

TEST(BatchGcd, OneNumberSharesNothing) {
  EXPECT_EQ(batch_gcd({mpz_class(15)}, {}), std::vector<mpz_class>{1});
}

TEST(SmallFactor, FindsPrimesBelowTheBoundOnly) {
  const mpz_class big = prime(80);
  EXPECT_EQ(keychecks::small_factor(big * 1048573), 1048573u);      // the largest prime below 2^20
  EXPECT_EQ(keychecks::small_factor(big * 1048583), std::nullopt);  // the first above
  EXPECT_EQ(keychecks::small_factor(big * 3 * 5), 3u);
  EXPECT_EQ(keychecks::small_factor(mpz_class(65537)), std::nullopt);  // itself is no factor
}

// 256-bit primes p and the next prime past p + 2^gap_bits, and the steps
// Fermat's method takes on their product from the ceiling of its root.
struct close_primes {
  mpz_class p, q;
  unsigned long steps;
};

close_primes primes_apart(unsigned gap_bits) {
  close_primes c;
  c.p = prime(256);
  c.q = c.p + (mpz_class(1) << gap_bits);
  mpz_nextprime(c.q.get_mpz_t(), c.q.get_mpz_t());
  const mpz_class n = c.p * c.q;
  mpz_class root, rest;
  mpz_sqrtrem(root.get_mpz_t(), rest.get_mpz_t(), n.get_mpz_t());
  if (rest != 0) ++root;
  c.steps = mpz_class((c.p + c.q) / 2 - root).get_ui();
  return c;
}

TEST(FermatFactor, FactorsWithinItsStepsAndNotOneStepShort) {
  // From next to each other to as far apart as 2^20 steps reach.
  for (const unsigned gap_bits : {1u, 100u, 133u, 136u, 138u}) {
    const close_primes c = primes_apart(gap_bits);
    const mpz_class n = c.p * c.q;
    ASSERT_LT(c.steps, keychecks::fermat_steps);
    const auto found = keychecks::fermat_factor(n, c.steps + 1);
    ASSERT_TRUE(found) << "gap 2^" << gap_bits << ", " << c.steps << " steps";
    EXPECT_EQ(found->first, c.p);
    EXPECT_EQ(found->second, c.q);
    EXPECT_TRUE(keychecks::fermat_factor(n)) << "within the default steps";
    if (c.steps > 0) {
      EXPECT_FALSE(keychecks::fermat_factor(n, c.steps)) << c.steps << " steps";
    }
  }
  const close_primes beyond = primes_apart(141);
  ASSERT_GT(beyond.steps, keychecks::fermat_steps);
  EXPECT_FALSE(keychecks::fermat_factor(beyond.p * beyond.q));
}

TEST(FermatFactor, LeavesPrimesFarApartAlone) {
  EXPECT_FALSE(keychecks::fermat_factor(prime(256) * prime(256)));
}

// A fleet of 256-bit keys with every weakness planted, in directories as
// places: the audit's findings by kind, and its shared primes against a
// gcd of every pair.
class Audit : public ::testing::Test {
 protected:
  void add(const std::string& path, const mpz_class& n, const mpz_class& e = 65537) {
    keys_.add_rsa(path, 1, n, e);
  }
  std::map<std::string, std::set<std::set<std::string>>> findings_by_kind(
      const std::vector<keyaudit::finding>& found) {
    std::map<std::string, std::set<std::set<std::string>>> by_kind;
    for (const keyaudit::finding& f : found) {
      std::set<std::string> places;
      for (std::size_t k : f.keys) places.insert(keys_.keys[k].place());
      by_kind[keyaudit::kind_name(f.kind)].insert(places);
    }
    return by_kind;
  }
  keyaudit::collection keys_;
};

TEST_F(Audit, NamesEveryPlantedWeaknessAndEveryPairThatSharesAPrime) {
  const mpz_class p = prime(128), r = prime(128), s = prime(128), shared_by_three = prime(128);
  add("a/pubkey.rsa", p * prime(128));
  add("b/authorized_keys", p * prime(128));
  add("c/known_hosts", r * prime(128));
  add("d/pubkey.pem", r * s);  // both primes shared
  add("e/pubkey.pem", s * prime(128));
  add("f/1.pem", shared_by_three * prime(128));
  add("f/2.pem", shared_by_three * prime(128));
  add("f/3.pem", shared_by_three * prime(128));
  const mpz_class twice = prime(128) * prime(128);
  add("g/pubkey.rsa", twice);
  add("h/pubkey.rsa", twice);
  const mpz_class forms = prime(128) * prime(128);
  add("i/pubkey.rsa", forms);  // one key in two forms beside each other
  add("i/pubkey.pem", forms);
  add("j/small", mpz_class(1048573) * prime(200));
  add("j/even", 2 * prime(240));
  add("j/prime", prime(256));
  const mpz_class root = prime(128);
  add("j/power", root * root);
  const mpz_class close = prime(128);
  mpz_class next = close + 1000;
  mpz_nextprime(next.get_mpz_t(), next.get_mpz_t());
  add("j/fermat", close * next);
  const mpz_class fine = prime(128) * prime(128);
  add("k/e1", prime(128) * prime(128), 1);
  add("k/e4", prime(128) * prime(128), 4);
  add("k/big-e", fine, fine + 2);
  const mpz_class own = prime(128) * prime(128);
  add("k/e-n", own, own);
  add("k/short", prime(95) * prime(95));
  for (int i = 0; i < 20; ++i) add("clean/" + std::to_string(i), prime(128) * prime(128));

  keyaudit::audit_options o;
  o.min_bits = 200;
  o.batch.threads = 3;
  const std::vector<keyaudit::finding> found = keyaudit::audit(keys_, o);
  using places = std::set<std::set<std::string>>;
  const auto by_kind = findings_by_kind(found);
  const std::map<std::string, places> expected = {
      {"shared-prime",
       {{"a/pubkey.rsa:1", "b/authorized_keys:1"},
        {"c/known_hosts:1", "d/pubkey.pem:1"},
        {"d/pubkey.pem:1", "e/pubkey.pem:1"},
        {"f/1.pem:1", "f/2.pem:1", "f/3.pem:1"}}},
      {"duplicate", {{"g/pubkey.rsa:1", "h/pubkey.rsa:1"}}},
      {"small-factor", {{"j/small:1"}}},
      {"even", {{"j/even:1"}}},
      {"prime-modulus", {{"j/prime:1"}}},
      {"perfect-power", {{"j/power:1"}}},
      {"fermat", {{"j/fermat:1"}}},
      {"weak-exponent", {{"k/e1:1"}, {"k/e4:1"}, {"k/big-e:1"}, {"k/e-n:1"}}},
      {"short", {{"k/short:1"}}},
  };
  EXPECT_EQ(by_kind, expected);
  for (const keyaudit::finding& f : found) {
    const std::string kind = keyaudit::kind_name(f.kind);
    const bool warning = kind == "duplicate" || kind == "weak-exponent" || kind == "short";
    EXPECT_EQ(f.broken, !warning) << kind;
  }

  // Every pair of distinct moduli with a common factor past trial division
  // is named together by a shared-prime finding, and no other pair is.
  std::set<std::pair<std::string, std::string>> sharing, named;
  for (std::size_t i = 0; i < keys_.keys.size(); ++i)
    for (std::size_t j = i + 1; j < keys_.keys.size(); ++j) {
      mpz_class g;
      mpz_gcd(g.get_mpz_t(), keys_.keys[i].n.get_mpz_t(), keys_.keys[j].n.get_mpz_t());
      if (g > keychecks::small_factor_bound && keys_.keys[i].n != keys_.keys[j].n)
        sharing.insert({keys_.keys[i].place(), keys_.keys[j].place()});
    }
  for (const std::set<std::string>& group : by_kind.at("shared-prime"))
    for (auto a = group.begin(); a != group.end(); ++a)
      for (auto b = std::next(a); b != group.end(); ++b) named.insert({*a, *b});
  EXPECT_EQ(named, sharing);

  // --groups finds the same.
  o.batch.groups = 4;
  EXPECT_EQ(findings_by_kind(keyaudit::audit(keys_, o)), by_kind);
}

}  // namespace
