// The full key in the standard forms, through OpenSSL, and as OpenSSH's
// public key line.
#pragma once

#include <gmpxx.h>

#include <cstddef>
#include <cstdio>
#include <optional>
#include <string>

#include "keyexport/recover.h"

namespace keyexport {

// The cost of each guess at seckey.pem's passphrase, and of each opening.
inline constexpr int pbkdf2_iterations = 600000;
inline constexpr std::size_t salt_bytes = 16;

// Writes the PKCS#8 private key to `secret` and the SubjectPublicKeyInfo
// "PUBLIC KEY" to `public_file`.  Without a passphrase the private key is
// an unencrypted "PRIVATE KEY"; with one (`passphrase_size` bytes, not
// empty) an "ENCRYPTED PRIVATE KEY": PBES2 with AES-256-CBC, its key from
// PBKDF2-HMAC-SHA256 with `pbkdf2_iterations` over a fresh salt of
// `salt_bytes`.  Throws std::runtime_error naming the file that could not
// be written.
void write_pem(const full_key& key, std::FILE* secret, const char* secret_name,
               std::FILE* public_file, const char* public_name, const char* passphrase = nullptr,
               std::size_t passphrase_size = 0);

// What a seckey.pem of this tool's holds that the key files hold too.
struct pem_numbers {
  mpz_class n, e, d;
};

// No seckey.pem of a modulus up to the largest one OpenSSL and OpenSSH use
// (16384 bits), encrypted or not, is longer than this.
inline constexpr std::size_t longest_secret_pem = 32768;

// Reads back the RSA key of `name`, a PKCS#8 file as write_pem writes it:
// "PRIVATE KEY", or "ENCRYPTED PRIVATE KEY" opened with `passphrase`
// (`passphrase_size` bytes; nullptr where none was given).  Only a regular
// file is read, never waiting on a FIFO, and one longer than
// `longest_secret_pem` is refused unread.  Its n, e and d are all it
// gives: the caller checks them as it checks any key, and derives the rest
// anew.  Throws std::runtime_error naming the file.
pem_numbers read_secret_pem(const char* name, const char* passphrase = nullptr,
                            std::size_t passphrase_size = 0);

// The comment of the OpenSSH line in the file `name` where that file is
// one line of `key` as openssh_public_key writes it ("" where it has
// none); nothing where it is not, or there is no regular file of that name.
// Throws std::runtime_error naming the file where it cannot be read.
std::optional<std::string> openssh_comment_in(const full_key& key, const char* name);

// The one line OpenSSH reads as the public half of the key: "ssh-rsa ",
// the base64 of RFC 4253's string "ssh-rsa", mpint e and mpint n, then " "
// and the comment if there is one, and a line feed.  Without a comment it
// is the line "ssh-keygen -y" gives.
std::string openssh_public_key(const full_key& key, const std::string& comment = "");

// The comment as "ssh-keygen -l" shows it: a byte that is neither
// printable ASCII, a tab nor part of a printable character of a UTF-8
// locale as a backslash and three octal digits (ESC as \033), so that no
// control sequence reaches the terminal.
std::string shown_comment(const std::string& comment);

// The key's fingerprint as "ssh-keygen -l" prints it: the modulus's bits,
// "SHA256:" and the unpadded base64 of the SHA-256 of the wire form, the
// comment as shown_comment gives it or "no comment", and "(RSA)", without
// a line feed.
std::string openssh_fingerprint(const full_key& key, const std::string& comment = "");

// Writes openssh_public_key(key, comment) to `file`.  Throws
// std::runtime_error naming the file when it cannot.
void write_openssh_public(const full_key& key, const std::string& comment, std::FILE* file,
                          const char* name);

}  // namespace keyexport
