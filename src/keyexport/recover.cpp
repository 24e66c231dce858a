#include "keyexport/recover.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/failure.h"

namespace keyexport {
namespace {

// "d = " or "n = ", the digits of a number up to the largest modulus, "\n".
constexpr std::size_t longest_line = 4 + largest_modulus_bits / 4 + 1;
constexpr std::size_t longest_key_file = 2 * longest_line;
// A valid (n, e, d) gives a factor for at least half of all bases.
constexpr unsigned long last_base = 200;
// Every exponent rsa-keygen takes from its command line fits in this many
// bits, whatever the modulus.
constexpr std::size_t supplied_exponent_bits = 32;

std::runtime_error malformed(const char* name, char letter) {
  return std::runtime_error(std::string(name) + ": not a key file (expected the lines \"" +
                            letter + " = <hex>\" and \"n = <hex>\")");
}

// The text of a key file, wiped when it goes: half of it is d.
struct key_text {
  char bytes[longest_key_file + 1];
  std::size_t size = 0;
  key_text() = default;
  key_text(const key_text&) = delete;
  key_text& operator=(const key_text&) = delete;
  ~key_text() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

struct descriptor {
  int fd;
  ~descriptor() { if (fd >= 0) ::close(fd); }
};

// Opening without O_NONBLOCK would wait for a writer at a FIFO.  Symbolic
// links are followed: a link to a key file kept elsewhere is an ordinary
// setup, and reading through one gives away nothing the user cannot read.
void read_all(const char* name, key_text& text) {
  const descriptor f{::open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  if (f.fd < 0) throw system_failure(name, errno);
  struct stat st;
  if (::fstat(f.fd, &st) != 0) throw system_failure(name, errno);
  if (!S_ISREG(st.st_mode)) throw std::runtime_error(std::string(name) + ": not a regular file");
  const auto too_long = [name] {
    return std::runtime_error(std::string(name) + ": longer than the key file of a " +
                              std::to_string(largest_modulus_bits) + "-bit modulus");
  };
  if (static_cast<std::size_t>(st.st_size) > longest_key_file) throw too_long();
  // One byte more than allowed tells a file that grew since fstat.
  while (text.size < sizeof text.bytes) {
    const ssize_t got = ::read(f.fd, text.bytes + text.size, sizeof text.bytes - text.size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw system_failure(name, errno);
    if (got == 0) break;
    text.size += static_cast<std::size_t>(got);
  }
  if (text.size > longest_key_file) throw too_long();
}

// Parses "<prefix><hex>\n" at `at`: lowercase digits, no leading zeros.
// The digits are read in place, so no copy of them is left behind.
bool parse_line(key_text& text, std::size_t& at, const std::string& prefix, mpz_class& out) {
  const std::string_view all(text.bytes, text.size);
  if (all.compare(at, prefix.size(), prefix) != 0) return false;
  const std::size_t start = at + prefix.size();
  const std::size_t end = all.find('\n', start);
  if (end == std::string_view::npos || end == start) return false;
  const std::string_view digits = all.substr(start, end - start);
  if (digits.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
  if (digits.size() > 1 && digits[0] == '0') return false;
  text.bytes[end] = '\0';
  const int status = mpz_set_str(out.get_mpz_t(), text.bytes + start, 16);
  text.bytes[end] = '\n';
  if (status != 0) return false;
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
  key_text text;
  read_all(name, text);
  key_line_pair key;
  std::size_t at = 0;
  if (!parse_line(text, at, std::string(1, letter) + " = ", key.value) ||
      !parse_line(text, at, "n = ", key.n) || at != text.size)
    throw malformed(name, letter);
  return key;
}

bool plausible_key(const mpz_class& n, const mpz_class& e, const mpz_class& d) {
  if (n < 6 || sgn(e) <= 0 || sgn(d) <= 0) return false;
  const std::size_t n_bits = mpz_sizeinbase(n.get_mpz_t(), 2);
  if (mpz_sizeinbase(d.get_mpz_t(), 2) > n_bits ||
      mpz_sizeinbase(e.get_mpz_t(), 2) > std::max(n_bits, supplied_exponent_bits))
    return false;
  // For a true key, a^(e d - 1) = 1 for every a prime to n.  An even n
  // is split by the first base at once, without this.
  if (mpz_even_p(n.get_mpz_t())) return true;
  const mpz_class k = e * d - 1;
  mpz_class power;
  mpz_powm(power.get_mpz_t(), mpz_class(2).get_mpz_t(), k.get_mpz_t(), n.get_mpz_t());
  return power == 1;
}

std::optional<full_key> complete_key(const mpz_class& n, const mpz_class& e, const mpz_class& d) {
  if (!plausible_key(n, e, d)) return std::nullopt;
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
