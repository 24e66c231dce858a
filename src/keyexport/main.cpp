// rsa-keyexport: the key pair in pubkey.rsa and seckey.rsa as standard PEM
// files, seckey.pem (PKCS#8) and pubkey.pem (SubjectPublicKeyInfo), and as
// seckey.pem.pub, the OpenSSH public key that ssh -i seckey.pem looks for;
// seckey.pem encrypted with a passphrase on request, the OpenSSH line with a
// comment, and the fingerprint last.
#include <fcntl.h>
#include <gmpxx.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/descriptor.h"
#include "common/failure.h"
#include "common/options.h"
#include "common/signals.h"
#include "common/tool_main.h"
#include "files/file_set.h"
#include "files/recovery.h"
#include "keyexport/command_line.h"
#include "keyexport/passphrase.h"
#include "keyexport/pem.h"
#include "keyexport/recover.h"
#include "keyfile/reader.h"
#include "keysets/keysets.h"
#include "secrets/secrets.h"

namespace {

using keysets::openssh_public;
using keysets::public_pem;
using keysets::secret_pem;

// OpenSSL refuses public-key operations past these together.
constexpr std::size_t openssl_small_modulus_bits = 3072;
constexpr std::size_t openssl_max_public_exponent_bits = 64;
// TLS at OpenSSL's default security level refuses RSA keys below this.
constexpr std::size_t tls_minimum_modulus_bits = 2048;

// How an encrypted PKCS#8 file begins.
constexpr char encrypted_pem_start[] = "-----BEGIN ENCRYPTED PRIVATE KEY-----\n";

using keyexport::export_options;
using keyexport::option_table;
using keyexport::passphrase_source;
using keyexport::print_usage;
using keyexport::read_options;

// Asked for before the directory is locked: a user thinking at the prompt
// must not hold up other runs.
void get_passphrase(const export_options& o, keyexport::passphrase& out) {
  switch (o.source) {
    case passphrase_source::none:
      break;
    case passphrase_source::terminal:
      keyexport::ask_passphrase(secret_pem, out, o.change_passphrase);
      break;
    case passphrase_source::file:
      keyexport::read_passphrase_file(o.passphrase_file, secret_pem, out);
      break;
    case passphrase_source::descriptor:
      keyexport::read_passphrase_descriptor(o.passphrase_fd, secret_pem, out);
      break;
  }
}

// Whether `name` is a regular file that begins as an encrypted key.  A
// symlink is not followed (the commit replaces the link, not its target),
// and opening a device or FIFO does nothing.  Throws the system's error
// where it cannot tell.
bool holds_encrypted_key(const char* name) {
  const descriptor f(::open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
  if (!f.valid() && (errno == ENOENT || errno == ELOOP)) return false;
  if (!f.valid()) throw system_failure(name, errno);
  struct stat st;
  if (::fstat(f.get(), &st) != 0) throw system_failure(name, errno);
  if (!S_ISREG(st.st_mode)) return false;
  char start[sizeof encrypted_pem_start - 1];
  std::size_t got = 0;
  while (got < sizeof start) {
    const ssize_t n = ::read(f.get(), start + got, sizeof start - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw system_failure(name, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == sizeof start && std::memcmp(start, encrypted_pem_start, sizeof start) == 0;
}

// The passphrase that opens seckey.pem now, for --change-passphrase: read
// before the new one, so that one descriptor can give both, line by line;
// asked at the terminal only where seckey.pem is encrypted.
void get_old_passphrase(const export_options& o, keyexport::passphrase& out) {
  using keyexport::passphrase_role;
  switch (o.old_source) {
    case passphrase_source::none:
      break;
    case passphrase_source::terminal:
      if (holds_encrypted_key(secret_pem)) keyexport::ask_old_passphrase(secret_pem, out);
      break;
    case passphrase_source::file:
      keyexport::read_passphrase_file(o.old_passphrase_file, secret_pem, out,
                                      passphrase_role::old_key);
      break;
    case passphrase_source::descriptor:
      keyexport::read_passphrase_descriptor(o.old_passphrase_fd, secret_pem, out,
                                            passphrase_role::old_key);
      break;
  }
}

// The key of the .rsa pair, checked and completed.
keyexport::full_key key_from_key_files() {
  using keysets::public_key_file;
  using keysets::secret_key_file;
  const auto pub = keyfile::read_key_file(public_key_file, 'e');
  const auto sec = keyfile::read_key_file(secret_key_file, 'd');
  if (pub.n != sec.n)
    throw std::runtime_error(std::string(secret_key_file) + ": its modulus differs from " +
                             public_key_file + "'s");
  auto completed = keyexport::complete_key(pub.n, pub.value, sec.value);
  if (!completed.key)
    throw std::runtime_error(
        keyexport::refusal_message(completed.why, secret_key_file, public_key_file));
  return std::move(*completed.key);
}

// The key seckey.pem holds, opened with `old`, checked and completed as the
// .rsa pair is: its own primes and CRT values are not taken on trust.
keyexport::full_key key_from_secret_pem(const keyexport::passphrase& old) {
  const auto numbers =
      keyexport::read_secret_pem(secret_pem, old.size > 0 ? old.bytes : nullptr, old.size);
  auto completed = keyexport::complete_key(numbers.n, numbers.e, numbers.d);
  using keyexport::refusal;
  if (completed.why == refusal::not_two_primes)
    throw std::runtime_error(std::string(secret_pem) +
                             ": it does not hold an RSA key of two primes");
  if (completed.why == refusal::identity)
    throw std::runtime_error(std::string(secret_pem) +
                             ": it holds a key whose encryption and decryption change nothing "
                             "(e = d = 1 modulo lcm(p - 1, q - 1))");
  if (!completed.key)
    throw std::runtime_error(keyexport::refusal_message(completed.why, secret_pem, secret_pem));
  return std::move(*completed.key);
}

// The warnings of a key that some clients refuse; it is exported all the
// same.
void warn_of_clients(const keyexport::full_key& key) {
  const std::size_t n_bits = mpz_sizeinbase(key.n.get_mpz_t(), 2);
  if (n_bits < tls_minimum_modulus_bits)
    std::cerr << "rsa-keyexport: n has only " << n_bits << " bits; TLS at OpenSSL's default "
              << "security level refuses keys below " << tls_minimum_modulus_bits
              << " bits, and OpenSSH below 1024; this key is exported all the same.\n";
  if (n_bits > openssl_small_modulus_bits &&
      mpz_sizeinbase(key.e.get_mpz_t(), 2) > openssl_max_public_exponent_bits)
    std::cerr << "rsa-keyexport: OpenSSL refuses public-key operations when n has more than "
              << openssl_small_modulus_bits << " bits and e more than "
              << openssl_max_public_exponent_bits
              << "; this key is exported all the same. "
                 "65537 as the exponent gives a key that OpenSSL can use at any size.\n";
}

int export_pair(const export_options& o) {
  keyexport::passphrase old_pass, pass;
  get_old_passphrase(o, old_pass);
  get_passphrase(o, pass);
  const bool encrypted = o.source != passphrase_source::none;

  using keysets::public_key_file;
  using keysets::secret_key_file;
  // Held from reading the pair to committing the PEM files: no half of
  // another pair, and the PEM files always from the pair now in place.
  const files::directory_lock lock(public_key_file, std::cerr);
  const files::directory_sets sets = keysets::directory_sets();
  const files::recovered recovered =
      files::recover(lock, keysets::journal_maker, sets, secret_pem, std::cerr);
  if (!encrypted && !o.unencrypted && holds_encrypted_key(secret_pem))
    throw std::runtime_error(std::string(secret_pem) +
                             ": it is encrypted; give a passphrase option to keep it so, or "
                             "--unencrypted to replace it with the key in the clear");
  const keyexport::full_key key =
      o.change_passphrase ? key_from_secret_pem(old_pass) : key_from_key_files();
  // Written again from seckey.pem, the OpenSSH line keeps its comment unless
  // a new one is given.
  const std::string comment = o.change_passphrase && o.comment.empty()
                                  ? keyexport::openssh_comment_in(key, openssh_public).value_or("")
                                  : o.comment;
  keyexport::judge_key(key, o.change_passphrase ? secret_pem : public_key_file, std::cerr);

  warn_of_clients(key);

  // In the order of the export's set (keysets.h).
  files::file_set files(keysets::key_export());
  keyexport::write_pem(key, files.stream(0), secret_pem, files.stream(1), public_pem,
                       encrypted ? pass.bytes : nullptr, pass.size);
  keyexport::write_openssh_public(key, comment, files.stream(2), openssh_public);
  files.finish();
  files.commit(recovered);
  struct stat clear_copy;
  if (encrypted && ::lstat(secret_key_file, &clear_copy) == 0)
    std::cerr << "rsa-keyexport: " << secret_key_file << " still holds the key in the clear; once "
              << secret_pem << " opens with its passphrase, remove it: rm " << secret_key_file
              << '\n';
  std::cerr << "written public key to \"" << public_pem << "\"\n"
            << "written secret key to \"" << secret_pem << "\"\n"
            << "written OpenSSH public key to \"" << openssh_public << "\"\n"
            << keyexport::openssh_fingerprint(key, comment) << '\n';
  return 0;
}

// The options first: help, version and usage errors end the run before
// anything else happens.
int run(int argc, char** argv) {
  const char* name = argc > 0 && argv[0] != nullptr ? argv[0] : "rsa-keyexport";
  export_options o;
  if (const auto status = options::answer(
          read_options(argc, argv, o), "rsa-keyexport", name, option_table, print_usage,
          "The passphrase is never taken from the command line or the environment."))
    return *status;
  secrets::keep_in_process();
  signals::ignore_file_size_signal();
  return export_pair(o);
}

}  // namespace

int main(int argc, char** argv) {
  return tool::run([&] { return run(argc, argv); });
}
