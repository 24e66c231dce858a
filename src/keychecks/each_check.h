// The checks one by one, each a function of (n, e) under the settings;
// all_checks() lists them.  Internal to the library.
#pragma once

#include <gmpxx.h>

#include "keychecks/checks.h"

namespace keychecks {

// A factor below the trial-division bound; with the smaller prime known,
// one below 2^known_prime_bits that is not half of n.  Not for even n.
verdict check_small_factor(const mpz_class& n, const mpz_class& e, const settings& s);
// n even: 2 divides it.
verdict check_even(const mpz_class& n, const mpz_class& e, const settings& s);
// n itself prime: anyone has φ(n) = n - 1.
verdict check_prime_modulus(const mpz_class& n, const mpz_class& e, const settings& s);
// n = m^k, k > 1, n odd.
verdict check_perfect_power(const mpz_class& n, const mpz_class& e, const settings& s);
// Primes close enough for Fermat's method in fermat_steps steps, and closer
// than independent primes of their size ever are.
verdict check_fermat(const mpz_class& n, const mpz_class& e, const settings& s);
// The fingerprint of the generator whose primes are k M + (65537^a mod M).
verdict check_roca(const mpz_class& n, const mpz_class& e, const settings& s);
// A private exponent small enough for the continued fraction of e/n.
verdict check_wiener(const mpz_class& n, const mpz_class& e, const settings& s);
// n = f(2^k) for a polynomial f whose coefficients are all far below 2^k.
verdict check_polynomial(const mpz_class& n, const mpz_class& e, const settings& s);
// Runs of one bit, repeated bytes or text longer than chance ever makes.
verdict check_pattern(const mpz_class& n, const mpz_class& e, const settings& s);
// e below 3, even, or not below n.
verdict check_weak_exponent(const mpz_class& n, const mpz_class& e, const settings& s);
// e odd, from 3 to 65535.
verdict check_unusual_exponent(const mpz_class& n, const mpz_class& e, const settings& s);
// Fewer bits than s.min_bits.
verdict check_short(const mpz_class& n, const mpz_class& e, const settings& s);
// More bits than clients take.
verdict check_unusual_size(const mpz_class& n, const mpz_class& e, const settings& s);

}  // namespace keychecks

namespace keychecks {

// The chance that a random modulus of `bits` bits bears the ROCA fingerprint.
double roca_chance(std::size_t bits);

}  // namespace keychecks
