// The checks of the exponent and of the modulus's size.
#include "keychecks/each_check.h"

namespace keychecks {
namespace {

// OpenSSH and OpenSSL refuse moduli longer than this.
constexpr std::size_t largest_usual_bits = 16384;
// What generators choose; smaller ones are the few that some still take.
constexpr unsigned long usual_exponent = 65537;

}  // namespace

verdict check_weak_exponent(const mpz_class& n, const mpz_class& e, const settings&) {
  if (e >= 3 && !mpz_even_p(e.get_mpz_t()) && e < n) return {};
  return {severity::warning,
          "e = " + decimal_or_bits(e) + (e >= n ? ", not below n" : ""),
          "make a new key with e = 65537: clients refuse this exponent or it encrypts nothing",
          {}};
}

// With e = 3 and careless padding, one message sent to three keys, or a
// short one, is read without the key (Håstad; Coppersmith), and signatures
// are forged where they are checked carelessly.
verdict check_unusual_exponent(const mpz_class& n, const mpz_class& e, const settings&) {
  if (e < 3 || e >= usual_exponent || mpz_even_p(e.get_mpz_t()) || e >= n) return {};
  return {severity::warning,
          "e = " + e.get_str() + ", small",
          "prefer a key with e = 65537: a small exponent fails first where padding is careless",
          {}};
}

verdict check_short(const mpz_class& n, const mpz_class&, const settings& s) {
  const std::size_t bits = bit_length(n);
  if (bits >= s.min_bits) return {};
  return {severity::warning,
          std::to_string(bits) + " bits, fewer than " + std::to_string(s.min_bits),
          "make a new key of at least " + std::to_string(s.min_bits) + " bits",
          {{"bits", std::to_string(bits)}}};
}

verdict check_unusual_size(const mpz_class& n, const mpz_class&, const settings&) {
  const std::size_t bits = bit_length(n);
  if (bits <= largest_usual_bits) return {};
  return {severity::warning,
          std::to_string(bits) + " bits, more than the " + std::to_string(largest_usual_bits) +
              " that OpenSSH and OpenSSL take",
          "make a new key of 16384 bits or fewer",
          {{"bits", std::to_string(bits)}}};
}

}  // namespace keychecks
