#include "keychecks/small_factors.h"

namespace keychecks {

const std::vector<unsigned long>& small_primes() {
  static const std::vector<unsigned long> primes = [] {
    std::vector<bool> composite(small_factor_bound, false);
    std::vector<unsigned long> found;
    for (unsigned long p = 2; p < small_factor_bound; ++p) {
      if (composite[p]) continue;
      found.push_back(p);
      for (unsigned long m = p * p; m < small_factor_bound; m += p) composite[m] = true;
    }
    return found;
  }();
  return primes;
}

std::optional<unsigned long> small_factor(const mpz_class& n) {
  for (unsigned long p : small_primes())
    if (n != p && mpz_divisible_ui_p(n.get_mpz_t(), p)) return p;
  return std::nullopt;
}

}  // namespace keychecks
