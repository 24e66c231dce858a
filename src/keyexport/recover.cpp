#include "keyexport/recover.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>

namespace keyexport {
namespace {

// Larger than any key file a modulus up to millions of bits would give.
constexpr std::size_t longest_key_file = 1 << 22;
// A valid (n, e, d) gives a factor for at least half of all bases.
constexpr unsigned long last_base = 200;

std::runtime_error malformed(const char* name, char letter) {
  return std::runtime_error(std::string(name) + ": not a key file (expected the lines \"" +
                            letter + " = <hex>\" and \"n = <hex>\")");
}

std::string read_all(const char* name) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(name, "rb"), std::fclose);
  if (!f) throw std::runtime_error(std::string(name) + ": " + std::strerror(errno));
  std::string text;
  char chunk[4096];
  std::size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, f.get())) > 0) {
    text.append(chunk, got);
    if (text.size() > longest_key_file) break;
  }
  if (std::ferror(f.get())) throw std::runtime_error(std::string(name) + ": " + std::strerror(errno));
  return text;
}

// Parses "<prefix><hex>\n" at `at`: lowercase digits, no leading zeros.
bool parse_line(const std::string& text, std::size_t& at, const std::string& prefix, mpz_class& out) {
  if (text.compare(at, prefix.size(), prefix) != 0) return false;
  const std::size_t start = at + prefix.size();
  const std::size_t end = text.find('\n', start);
  if (end == std::string::npos || end == start) return false;
  const std::string digits = text.substr(start, end - start);
  if (digits.find_first_not_of("0123456789abcdef") != std::string::npos) return false;
  if (digits.size() > 1 && digits[0] == '0') return false;
  out.set_str(digits, 16);
  at = end + 1;
  return true;
}

bool is_probable_prime(const mpz_class& x) { return mpz_probab_prime_p(x.get_mpz_t(), 25) != 0; }

// A non-trivial factor of n, or 0.
mpz_class find_factor(const mpz_class& n, const mpz_class& e, const mpz_class& d) {
  const mpz_class k = d * e - 1;
  if (sgn(k) <= 0) return 0;
  const mp_bitcnt_t t = mpz_scan1(k.get_mpz_t(), 0);
  mpz_class r;
  mpz_fdiv_q_2exp(r.get_mpz_t(), k.get_mpz_t(), t);
  const mpz_class n_minus_1 = n - 1;
  for (unsigned long base = 2; base <= last_base; ++base) {
    const mpz_class g = base;
    mpz_class y = gcd(g, n);
    if (y != 1) {
      if (y != n) return y;
      continue;
    }
    mpz_powm(y.get_mpz_t(), g.get_mpz_t(), r.get_mpz_t(), n.get_mpz_t());
    if (y == 1 || y == n_minus_1) continue;
    for (mp_bitcnt_t j = 0; j < t; ++j) {
      mpz_class x;
      mpz_powm_ui(x.get_mpz_t(), y.get_mpz_t(), 2, n.get_mpz_t());
      if (x == 1) return gcd(mpz_class(y - 1), n);
      if (x == n_minus_1) break;
      y = x;
    }
  }
  return 0;
}

}  // namespace

key_line_pair read_key_file(const char* name, char letter) {
  const std::string text = read_all(name);
  key_line_pair key;
  std::size_t at = 0;
  if (!parse_line(text, at, std::string(1, letter) + " = ", key.value) ||
      !parse_line(text, at, "n = ", key.n) || at != text.size())
    throw malformed(name, letter);
  return key;
}

std::optional<full_key> complete_key(const mpz_class& n, const mpz_class& e, const mpz_class& d) {
  if (n < 6 || sgn(e) <= 0 || sgn(d) <= 0) return std::nullopt;
  const mpz_class p = find_factor(n, e, d);
  if (p == 0) return std::nullopt;
  full_key key{n, e, d, p, n / p, 0, 0, 0};
  if (key.p < key.q) swap(key.p, key.q);
  if (key.p * key.q != n || key.p == key.q || !is_probable_prime(key.p) || !is_probable_prime(key.q))
    return std::nullopt;
  const mpz_class p1 = key.p - 1, q1 = key.q - 1;
  mpz_class lambda;
  mpz_lcm(lambda.get_mpz_t(), p1.get_mpz_t(), q1.get_mpz_t());
  if (mpz_class(e * d % lambda) != 1) return std::nullopt;
  key.dp = d % p1;
  key.dq = d % q1;
  if (mpz_invert(key.q_inverse.get_mpz_t(), key.q.get_mpz_t(), key.p.get_mpz_t()) == 0)
    return std::nullopt;
  return key;
}

}  // namespace keyexport
