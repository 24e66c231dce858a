// Reading a key file back: the two lines of one half of a pair.
#pragma once

#include <gmpxx.h>

#include <cstddef>

namespace keyfile {

// OpenSSL and OpenSSH use no RSA modulus longer than this, so no key file
// needs to be longer than one of this modulus gives.
inline constexpr std::size_t largest_modulus_bits = 16384;

struct key_line_pair {
  mpz_class value;  // e or d
  mpz_class n;
};

// Reads "<letter> = <hex>\n" then "n = <hex>\n" from `name`, and nothing
// else.  Only a regular file is read, and a FIFO or device never makes it
// wait.  Throws std::runtime_error naming the file when it cannot be read or
// is not of that form.
key_line_pair read_key_file(const char* name, char letter);

}  // namespace keyfile
