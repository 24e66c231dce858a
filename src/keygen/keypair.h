// The RSA arithmetic of one attempt, on bytes from an injected source.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <functional>
#include <optional>

namespace keygen {

// Gives the next random byte, 0 to 255.  The tool passes entropy::get_random;
// tests pass a scripted sequence.
using byte_source = std::function<int()>;

// x = 16x + b over `count` bytes: neighbouring bytes overlap by four bits.
// 0 when `count` is 0 or less.
mpz_class random_number(const byte_source& next_byte, long count);

// Bytes per prime candidate for a modulus of D hex digits.
long prime_bytes(int D);

// The lengths in bits of the two primes of a modulus of `bits` bits; they add
// up to `bits`, and the first is the longer by one when `bits` is odd.
struct prime_lengths {
  int first;
  int second;
};
prime_lengths split_bits(int bits);

// `x` made exactly `length` bits long (length 2 or more) with its top two
// bits set: its low length - 2 bits are kept, everything above is replaced.
mpz_class bring_to_length(const mpz_class& x, int length);

// The largest bound first_probable_prime sieves with.
constexpr unsigned long largest_sieve_bound = 3'000'000;

// The bound up to which draw_prime sieves candidates of `length` bits: the
// one measured fastest for that length, 0 (no sieve) for the shortest.
unsigned long sieve_bound(int length);

// The first x with start <= x < end for which mpz_probab_prime_p(x, 25) is
// not 0, or nothing when there is none: what testing every integer upward
// gives.  Numbers above `bound` (at most largest_sieve_bound) with a prime
// factor up to it are passed over without the test.
std::optional<mpz_class> first_probable_prime(const mpz_class& start, const mpz_class& end,
                                              unsigned long bound);

// The first probable prime at or above a random number of prime_bytes(D)
// bytes brought to `length` bits.  A search that would pass `length` bits
// starts again from fresh bytes.
mpz_class draw_prime(const byte_source& next_byte, int D, int length);

// `supplied` when it is not 0; otherwise a random number of D bytes, halved
// below n, then stepped up to the first value coprime to phi.
mpz_class choose_public_exponent(const mpz_class& n, const mpz_class& phi, int D,
                                 std::uint32_t supplied, const byte_source& next_byte);

// d with e*d = 1 (mod phi), or nothing when the attempt must start again.
std::optional<mpz_class> find_private_exponent(const mpz_class& e, const mpz_class& phi);

// The pairwise consistency check: (2^e)^d mod n = 2.
bool keys_agree(const mpz_class& e, const mpz_class& d, const mpz_class& n);

}  // namespace keygen
