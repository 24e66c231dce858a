// The public keys an administrator holds, in the forms they are held in:
// PEM blocks (SubjectPublicKeyInfo, PKCS#1, X.509 certificates) and OpenSSH
// lines (plain, authorized_keys, known_hosts), read a line at a time.
#pragma once

#include <gmpxx.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace keyaudit {

// One RSA public key and where it was found: the path as reached from the
// argument given, and the line the key starts on.
struct public_key {
  std::string path;
  std::size_t line;
  mpz_class n;
  mpz_class e;
  bool exponent_known = true;  // not in a seckey.rsa
  std::string place() const { return path + ":" + std::to_string(line); }
};

// Everything read, and what was passed over.
struct collection {
  std::vector<public_key> keys;
  std::map<std::string, std::size_t> other_types;  // key type name -> count
  std::size_t private_blocks = 0;                  // private keys, left undecoded
  std::size_t not_keys = 0;
  std::vector<std::string> first_not_keys;  // the first few places
  std::size_t unreadable = 0;

  static constexpr std::size_t places_kept = 5;
  // A modulus below 2 is no key's: it is counted as not a key.
  void add_rsa(const std::string& path, std::size_t line, mpz_class n, mpz_class e,
               bool exponent_known = true);
  void not_a_key(const std::string& place);
  std::size_t all_keys() const;
};

// Reads one input's text a line at a time and adds what it finds to a
// collection.  A line or block that is no key is counted, never fatal.
class text_reader {
 public:
  text_reader(std::string path, collection& out) : path_(std::move(path)), out_(out) {}
  // One line without its line feed; a carriage return before it is dropped.
  void line(std::string_view text);
  // At the end of the input: a PEM block left open is no key.
  void finish();

 private:
  std::string place(std::size_t line) const { return path_ + ":" + std::to_string(line); }
  void add_pkey(const evp_pkey_st* key, std::size_t line);
  void pem_line(std::string_view text);
  void end_block();
  void openssh_line(std::string_view text);

  std::string path_;
  collection& out_;
  std::size_t number_ = 0;
  bool in_block_ = false;
  std::string label_;
  std::size_t block_start_ = 0;
  std::string block_;
};

// Splits `bytes` into lines for a text_reader and finishes it.
void read_text(std::string_view bytes, const std::string& path, collection& out);

}  // namespace keyaudit
