#include "keychecks/checks.h"

#include <algorithm>
#include <stdexcept>

#include "keychecks/each_check.h"

namespace keychecks {

const std::vector<check>& all_checks() {
  static const std::vector<check> checks = {
      {weakness::small_factor, false, check_small_factor},
      {weakness::even, false, check_even},
      {weakness::prime_modulus, false, check_prime_modulus},
      {weakness::perfect_power, false, check_perfect_power},
      {weakness::fermat, false, check_fermat},
      {weakness::roca, false, check_roca},
      {weakness::wiener, true, check_wiener},
      {weakness::polynomial, false, check_polynomial},
      {weakness::pattern, false, check_pattern},
      {weakness::weak_exponent, true, check_weak_exponent},
      {weakness::unusual_exponent, true, check_unusual_exponent},
      {weakness::short_modulus, false, check_short},
      {weakness::unusual_size, false, check_unusual_size},
  };
  return checks;
}

const check& check_of(weakness id) {
  const auto& checks = all_checks();
  const auto it =
      std::find_if(checks.begin(), checks.end(), [&](const check& c) { return c.id == id; });
  if (it == checks.end()) throw std::logic_error("keychecks: no check of that kind");
  return *it;
}

std::vector<judgement> judge(const mpz_class& n, const mpz_class* e, const settings& s) {
  std::vector<judgement> found;
  const mpz_class none = 0;
  for (const check& c : all_checks()) {
    if (c.uses_exponent && e == nullptr) continue;
    verdict v = c.run(n, e != nullptr ? *e : none, s);
    if (v.level != severity::none) found.push_back({c.id, std::move(v)});
  }
  return found;
}

std::size_t bit_length(const mpz_class& x) { return mpz_sizeinbase(x.get_mpz_t(), 2); }

std::string decimal_or_bits(const mpz_class& x) {
  if (bit_length(x) <= 64) return x.get_str();
  return "a " + std::to_string(bit_length(x)) + "-bit number";
}

}  // namespace keychecks
