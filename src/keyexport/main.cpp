// rsa-keyexport: the key pair in pubkey.rsa and seckey.rsa as standard PEM
// files, seckey.pem (PKCS#8) and pubkey.pem (SubjectPublicKeyInfo), and as
// seckey.pem.pub, the OpenSSH public key that ssh -i seckey.pem looks for;
// seckey.pem encrypted with a passphrase on request, the OpenSSH line with a
// comment, and the fingerprint last.
#include <getopt.h>
#include <gmpxx.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/options.h"
#include "common/tool_main.h"
#include "files/file_set.h"
#include "keyexport/command_line.h"
#include "keyexport/passphrase.h"
#include "keyexport/pem.h"
#include "keyexport/recover.h"
#include "keyfile/names.h"
#include "keyfile/reader.h"
#include "secrets/secrets.h"

namespace {

constexpr const char* secret_pem = "seckey.pem";
constexpr const char* public_pem = "pubkey.pem";
constexpr const char* openssh_public = "seckey.pem.pub";

// OpenSSL refuses public-key operations past these together.
constexpr std::size_t openssl_small_modulus_bits = 3072;
constexpr std::size_t openssl_max_public_exponent_bits = 64;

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
      keyexport::ask_passphrase(secret_pem, out);
      break;
    case passphrase_source::file:
      keyexport::read_passphrase_file(o.passphrase_file, out);
      break;
    case passphrase_source::descriptor:
      keyexport::read_passphrase_descriptor(o.passphrase_fd, out);
      break;
  }
}

int export_pair(const export_options& o) {
  keyexport::passphrase pass;
  get_passphrase(o, pass);
  const bool encrypted = o.source != passphrase_source::none;

  using keyfile::public_key_file;
  using keyfile::secret_key_file;
  // Held from reading the pair to committing the PEM files: no half of
  // another pair, and the PEM files always from the pair now in place.
  const files::directory_lock lock(public_key_file, std::cerr);
  const auto pub = keyfile::read_key_file(public_key_file, 'e');
  const auto sec = keyfile::read_key_file(secret_key_file, 'd');
  if (pub.n != sec.n)
    throw std::runtime_error(std::string(secret_key_file) + ": its modulus differs from " +
                             public_key_file + "'s");
  const auto completed = keyexport::complete_key(pub.n, pub.value, sec.value);
  if (!completed.key)
    throw std::runtime_error(
        keyexport::refusal_message(completed.why, secret_key_file, public_key_file));
  const auto& key = completed.key;

  if (mpz_sizeinbase(key->n.get_mpz_t(), 2) > openssl_small_modulus_bits &&
      mpz_sizeinbase(key->e.get_mpz_t(), 2) > openssl_max_public_exponent_bits)
    std::cerr << "rsa-keyexport: OpenSSL refuses public-key operations when n has more than "
              << openssl_small_modulus_bits << " bits and e more than "
              << openssl_max_public_exponent_bits
              << "; this key is exported all the same. "
                 "65537 as the exponent gives a key that OpenSSL can use at any size.\n";

  files::file_set files{
      {secret_pem, files::secret_mode}, {public_pem, 0666}, {openssh_public, 0666}};
  keyexport::write_pem(*key, files.stream(0), secret_pem, files.stream(1), public_pem,
                       encrypted ? pass.bytes : nullptr, pass.size);
  keyexport::write_openssh_public(*key, o.comment, files.stream(2), openssh_public);
  files.finish();
  files.commit(lock);
  std::cerr << "written public key to \"" << public_pem << "\"\n"
            << "written secret key to \"" << secret_pem << "\"\n"
            << "written OpenSSH public key to \"" << openssh_public << "\"\n"
            << keyexport::openssh_fingerprint(*key, o.comment) << '\n';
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
  return export_pair(o);
}

}  // namespace

int main(int argc, char** argv) {
  return tool::run([&] { return run(argc, argv); });
}
