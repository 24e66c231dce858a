// Lists from outside the fleet: moduli known to be compromised (a
// blocklist of moduli and SHA-256 digests of moduli) and primes found in
// earlier audits.
#pragma once

#include <gmpxx.h>

#include <map>
#include <string>
#include <vector>

namespace keyaudit {

// Each entry with where it was read, "FILE:LINE".
struct blocklist {
  std::map<mpz_class, std::string> moduli;
  std::map<std::string, std::string> digests;  // 32 bytes of SHA-256 each
};

struct known_prime {
  mpz_class p;
  std::string place;
};

// Lines of hex digits, either a modulus or (exactly 64 digits) the SHA-256
// digest of a modulus's big-endian bytes without leading zeros; blank
// lines and lines from '#' are passed over.  Throws, naming FILE:LINE, on
// any other line or when the file cannot be read.
blocklist read_blocklist(const std::string& path);

// Lines of hex digits, each a prime; blank lines and lines from '#' are
// passed over.  Throws, naming FILE:LINE, on a line that is not a prime or
// when the file cannot be read.
std::vector<known_prime> read_known_primes(const std::string& path);

// Where n is on the list, or empty.
std::string blocked_at(const blocklist& list, const mpz_class& n);

// SHA-256 of n's big-endian bytes without leading zeros.
std::string modulus_digest(const mpz_class& n);

}  // namespace keyaudit
