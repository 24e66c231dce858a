#include "keyaudit/lists.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace keyaudit {
namespace {

constexpr std::size_t digest_hex_digits = 64;

// The line without what follows a '#' and without surrounding blanks.
std::string content_of(const std::string& line) {
  std::string text = line.substr(0, line.find('#'));
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string::npos) return "";
  return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

bool all_hex(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

std::string bytes_of_hex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return bytes;
}

// Calls each(text, place) for every line with content; throws when the
// file cannot be read.
template <typename Each>
void for_each_entry(const std::string& path, Each each) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("rsa-keyaudit: " + path + ": " + std::strerror(errno));
  std::string line;
  for (std::size_t number = 1; std::getline(in, line); ++number)
    if (const std::string text = content_of(line); !text.empty())
      each(text, path + ":" + std::to_string(number));
  if (in.bad()) throw std::runtime_error("rsa-keyaudit: " + path + ": cannot be read");
}

}  // namespace

blocklist read_blocklist(const std::string& path) {
  blocklist list;
  for_each_entry(path, [&](const std::string& text, const std::string& place) {
    if (!all_hex(text))
      throw std::runtime_error("rsa-keyaudit: " + place +
                               ": neither a modulus in hex nor a SHA-256 digest");
    if (text.size() == digest_hex_digits)
      list.digests.emplace(bytes_of_hex(text), place);
    else
      list.moduli.emplace(mpz_class(text, 16), place);
  });
  return list;
}

std::vector<known_prime> read_known_primes(const std::string& path) {
  std::vector<known_prime> primes;
  for_each_entry(path, [&](const std::string& text, const std::string& place) {
    if (!all_hex(text)) throw std::runtime_error("rsa-keyaudit: " + place + ": not a prime in hex");
    mpz_class p(text, 16);
    if (p < 2 || mpz_probab_prime_p(p.get_mpz_t(), 25) == 0)
      throw std::runtime_error("rsa-keyaudit: " + place + ": not a prime");
    primes.push_back({std::move(p), place});
  });
  return primes;
}

std::string modulus_digest(const mpz_class& n) {
  std::vector<unsigned char> bytes((mpz_sizeinbase(n.get_mpz_t(), 2) + 7) / 8);
  std::size_t written = 0;
  mpz_export(bytes.data(), &written, 1, 1, 1, 0, n.get_mpz_t());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), written, digest, &size, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("rsa-keyaudit: SHA-256 failed");
  return std::string(reinterpret_cast<const char*>(digest), size);
}

std::string blocked_at(const blocklist& list, const mpz_class& n) {
  if (const auto it = list.moduli.find(n); it != list.moduli.end()) return it->second;
  if (list.digests.empty()) return "";
  if (const auto it = list.digests.find(modulus_digest(n)); it != list.digests.end())
    return it->second;
  return "";
}

}  // namespace keyaudit
