// The passphrase that encrypts seckey.pem: asked twice at the terminal, or
// read from a file or an open descriptor.  Never from the command line or
// the environment, where other users and logs may see it.
#pragma once

#include <cstddef>

namespace keyexport {

// OpenSSL's and OpenSSH's own tools read passphrases of up to this many
// bytes, so a longer one could not be given back to them.
inline constexpr std::size_t longest_passphrase = 1023;

// Held in a heap block of its own, wiped whole before it is freed: never
// on the stack, where no wipe could be checked.  `size` bytes, then a zero.
struct passphrase {
  char* const bytes;
  std::size_t size = 0;
  passphrase();
  passphrase(const passphrase&) = delete;
  passphrase& operator=(const passphrase&) = delete;
  ~passphrase();
};

// What a passphrase is for: encrypting the key anew, or opening the one
// there, which this tool wrote, so that the same rules hold for both.
enum class passphrase_role { new_key, old_key };

// Asks at the controlling terminal, with echo off, twice, naming
// `key_name` in the prompt ("the new passphrase" where it replaces one).
// Throws std::runtime_error when there is no terminal, when the two
// differ, or when the passphrase is empty, too long or holds a zero byte
// (which no other tool could be given back).
void ask_passphrase(const char* key_name, passphrase& out, bool replacing = false);

// Asks once, the same way, for the passphrase that opens `key_name` now.
void ask_old_passphrase(const char* key_name, passphrase& out);

// The first line of the file `name`, without its line feed (as openssl's
// -passin file: reads it), for the key `key_name`, which a refusal of an
// empty one names.  Throws std::runtime_error naming the file.
void read_passphrase_file(const char* name, const char* key_name, passphrase& out,
                          passphrase_role role = passphrase_role::new_key);

// The first line read from descriptor `fd`; nothing after it is consumed.
// Throws std::runtime_error naming the descriptor.
void read_passphrase_descriptor(int fd, const char* key_name, passphrase& out,
                                passphrase_role role = passphrase_role::new_key);

}  // namespace keyexport
