// The export's recovery of p and q from (n, e, d), two ways.
//
// Byte 0 0 modulo 3, "raw": n, e and d straight from the input (byte 1:
// e's length, byte 2: d's, the rest n; each at most 48 bytes); 2 modulo 3,
// "tiny": n, e and d one byte each, where the smallest moduli are.  Whatever is
// accepted must be a true key: n = p q with both prime, e d = 1 modulo
// lambda = lcm(p - 1, q - 1), e not 1 modulo lambda, and the CRT parts right.
//
// Byte 0 1 modulo 3, "made": a true key built from the input (p and q the next
// primes from 2^20 plus two 24-byte seeds, e a 32-bit odd exponent prime to
// lambda, d its inverse plus a multiple of lambda below n).  It must be
// accepted with those very p and q, unless e = 1 modulo lambda.
#include <gmpxx.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "fuzz_check.h"
#include "keyexport/recover.h"

namespace {

using keyexport::complete_key;
using keyexport::refusal;

class input_bytes {
 public:
  input_bytes(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
  // The next `count` bytes (fewer at the end), big-endian.
  mpz_class number(std::size_t count) {
    count = std::min(count, size_ - at_);
    mpz_class x;
    if (count > 0) mpz_import(x.get_mpz_t(), count, 1, 1, 1, 0, data_ + at_);
    at_ += count;
    return x;
  }
  std::size_t left() const { return size_ - at_; }

 private:
  const std::uint8_t* data_;
  std::size_t size_, at_ = 0;
};

mpz_class lambda_of(const mpz_class& p, const mpz_class& q) {
  const mpz_class p1 = p - 1, q1 = q - 1;
  mpz_class lambda;
  mpz_lcm(lambda.get_mpz_t(), p1.get_mpz_t(), q1.get_mpz_t());
  return lambda;
}

bool is_prime(const mpz_class& x) { return mpz_probab_prime_p(x.get_mpz_t(), 30) != 0; }

void check_true_key(const keyexport::full_key& key, const mpz_class& n, const mpz_class& e,
                    const mpz_class& d) {
  FUZZ_CHECK(key.n == n && key.e == e && key.d == d);
  FUZZ_CHECK(key.p > key.q && key.q > 1 && key.p * key.q == n);
  FUZZ_CHECK(is_prime(key.p) && is_prime(key.q));
  const mpz_class lambda = lambda_of(key.p, key.q);
  FUZZ_CHECK(mpz_class(e * d % lambda) == 1);
  FUZZ_CHECK(mpz_class(e % lambda) != 1);
  FUZZ_CHECK(key.dp == mpz_class(d % (key.p - 1)) && key.dq == mpz_class(d % (key.q - 1)));
  FUZZ_CHECK(mpz_class(key.q * key.q_inverse % key.p) == 1);
}

void raw(const mpz_class& n, const mpz_class& e, const mpz_class& d) {
  const keyexport::completion got = complete_key(n, e, d);
  FUZZ_CHECK(got.key.has_value() == (got.why == refusal::none));
  if (got.key) check_true_key(*got.key, n, e, d);
}

mpz_class next_prime_from(const mpz_class& seed) {
  const mpz_class start = seed + (mpz_class(1) << 20);
  mpz_class p;
  mpz_nextprime(p.get_mpz_t(), start.get_mpz_t());
  return p;
}

void made(input_bytes& in) {
  const mpz_class p = next_prime_from(in.number(24)), q = next_prime_from(in.number(24));
  if (p == q) return;
  const mpz_class n = p * q, lambda = lambda_of(p, q);
  mpz_class e = in.number(4) | 1;
  if (e == 1) e = 3;
  while (gcd(e, lambda) != 1) e += 2;
  if (mpz_sizeinbase(e.get_mpz_t(), 2) > 32) return;
  mpz_class d;
  FUZZ_CHECK(mpz_invert(d.get_mpz_t(), e.get_mpz_t(), lambda.get_mpz_t()) != 0);
  // Any d with e d = 1 modulo lambda decrypts, not only the least one.
  const mpz_class bigger = d + lambda * in.byte();
  if (bigger < n) d = bigger;
  const keyexport::completion got = complete_key(n, e, d);
  if (mpz_class(e % lambda) == 1) {
    FUZZ_CHECK(!got.key);
    return;
  }
  FUZZ_CHECK(got.key.has_value());
  check_true_key(*got.key, n, e, d);
  FUZZ_CHECK(got.key->p == std::max(p, q) && got.key->q == std::min(p, q));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  input_bytes in(data, size);
  switch (in.byte() % 3) {
    case 0: {
      const std::size_t e_bytes = in.byte() % 49, d_bytes = in.byte() % 49;
      const mpz_class e = in.number(e_bytes), d = in.number(d_bytes);
      raw(in.number(48), e, d);
      break;
    }
    case 1:
      made(in);
      break;
    default: {
      const mpz_class n = in.byte(), e = in.byte(), d = in.byte();
      raw(n, e, d);
    }
  }
  return 0;
}
