// The public keys an administrator holds, in the forms they are held in:
// PEM blocks (SubjectPublicKeyInfo, PKCS#1, X.509 certificates and
// requests, the public part of unencrypted private keys), RFC 4716 blocks,
// OpenSSH lines (plain, authorized_keys, known_hosts), OpenSSH's own
// private key files, and the DER of each, read a line (or a file) at a time.
#pragma once

#include <gmpxx.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

struct evp_pkey_st;  // OpenSSL's EVP_PKEY

namespace keyaudit {

// What a key's place says about whose key it is.
enum class key_use {
  held,        // a key file, certificate or request: the key of whoever keeps it
  authorized,  // an authorized_keys line: a user's key let in
  known_host,  // a known_hosts line: a host's key, as a client knows it
  revoked,     // a known_hosts "@revoked" line: a key no one should use
};

// One RSA public key and where it was found: the path as reached from the
// argument given, and the line the key starts on.
struct public_key {
  std::string path;
  std::size_t line = 0;
  mpz_class n;
  mpz_class e;
  bool exponent_known = true;  // not in a seckey.rsa
  key_use use = key_use::held;
  // Whom the key stands for, as its form names it: a certificate's or
  // request's subject, an OpenSSH certificate's key id, a key line's
  // comment, a known_hosts line's host names; empty where the form has none.
  std::string subject;
  // The subject is one an authority signed (a certificate's or request's),
  // not free text that a copied disk image copies too.
  bool certified = false;
  std::string place() const { return path + ":" + std::to_string(line); }
};

// Where a key came from beyond its numbers, for collection::add_rsa.
struct key_origin {
  key_use use = key_use::held;
  std::string subject;
  bool certified = false;
  bool exponent_known = true;
};

// Everything read, and what was passed over.
struct collection {
  std::vector<public_key> keys;
  // Keys of "@revoked" lines: kept apart, audited for nothing, and named
  // only as revoked.
  std::vector<public_key> revoked;
  std::map<std::string, std::size_t> other_types;  // key type name -> count
  std::size_t private_blocks = 0;                  // encrypted private keys, left unread
  std::size_t not_keys = 0;
  std::vector<std::string> first_not_keys;  // the first few places
  std::size_t too_long = 0;                 // moduli over max_bits, not tested
  std::vector<std::string> first_too_long;
  std::size_t unreadable = 0;
  // A longer modulus costs minutes to hours in the checks: it is counted
  // and not kept.
  std::size_t max_bits = 16384;

  static constexpr std::size_t places_kept = 5;
  // A modulus below 2 is no key's: it is counted as not a key.
  void add_rsa(const std::string& path, std::size_t line, mpz_class n, mpz_class e,
               key_origin origin = {});
  void not_a_key(const std::string& place);
  std::size_t all_keys() const;
};

// A std::string whose every buffer is wiped before it is freed: the text
// of a private key passes through one.
template <typename T>
struct wiping_allocator {
  using value_type = T;
  wiping_allocator() = default;
  template <typename U>
  wiping_allocator(const wiping_allocator<U>&) {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n);
  bool operator==(const wiping_allocator&) const { return true; }
};
using wiped_string = std::basic_string<char, std::char_traits<char>, wiping_allocator<char>>;
using wiped_bytes = std::vector<unsigned char, wiping_allocator<unsigned char>>;

// Reads one input's text a line at a time and adds what it finds to a
// collection.  A line or block that is no key is counted, never fatal.
class text_reader {
 public:
  text_reader(std::string path, collection& out);
  ~text_reader();
  text_reader(const text_reader&) = delete;
  text_reader& operator=(const text_reader&) = delete;
  // One line without its line feed; a carriage return before it is dropped.
  void line(std::string_view text);
  // At the end of the input: a block left open is no key.
  void finish();

 private:
  enum class block_form { none, pem, ssh2 };
  std::string place(std::size_t line) const { return path_ + ":" + std::to_string(line); }
  void begin_block(block_form form, std::string_view label);
  void block_line(std::string_view text);
  void end_block();
  void end_public_block();
  void end_private_block();
  void end_ssh2_block();
  void openssh_private(std::string_view body);
  void openssh_line(std::string_view text);
  void clear_block();

  std::string path_;
  collection& out_;
  key_use line_use_;  // what a line with a field before its type is, by the file's name
  std::size_t number_ = 0;
  block_form form_ = block_form::none;
  std::string label_;
  std::size_t block_start_ = 0;
  bool block_too_long_ = false;
  wiped_string block_;
};

// The key in one DER structure that fills `bytes` wholly: a certificate, a
// request, a public key (either structure) or an unencrypted private key;
// an encrypted PKCS#8 key is counted unread.  False when the bytes are
// none of these, and nothing is added.
bool read_der(std::string_view bytes, const std::string& path, collection& out);

// Adds the key of an OpenSSH wire blob (RFC 4253's ssh-rsa, an OpenSSH
// certificate, or any other type, counted by name); false, and nothing
// added, when the blob is not a whole key of that form.
bool add_wire_key(std::string_view blob, const std::string& path, std::size_t line,
                  key_origin origin, collection& out);

}  // namespace keyaudit
