// rsa-keyexport: the key pair in pubkey.rsa and seckey.rsa as standard PEM
// files, seckey.pem (PKCS#8) and pubkey.pem (SubjectPublicKeyInfo), and as
// seckey.pem.pub, the OpenSSH public key that ssh -i seckey.pem looks for.
#include <gmpxx.h>

#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>

#include "common/secrets.h"
#include "keyexport/pem.h"
#include "keyexport/recover.h"
#include "files/file_set.h"
#include "keygen/key_files.h"

namespace {

constexpr const char* secret_pem = "seckey.pem";
constexpr const char* public_pem = "pubkey.pem";
constexpr const char* openssh_public = "seckey.pem.pub";

// OpenSSL refuses public-key operations past these together.
constexpr std::size_t openssl_small_modulus_bits = 3072;
constexpr std::size_t openssl_max_public_exponent_bits = 64;

int run() {
  using keygen::public_key_file;
  using keygen::secret_key_file;
  // Held from reading the pair to committing the PEM files: no half of
  // another pair, and the PEM files always from the pair now in place.
  const files::directory_lock lock(public_key_file, std::cerr);
  const auto pub = keyexport::read_key_file(public_key_file, 'e');
  const auto sec = keyexport::read_key_file(secret_key_file, 'd');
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

  files::file_set files{{secret_pem, 0600}, {public_pem, 0666}, {openssh_public, 0666}};
  keyexport::write_pem(*key, files.stream(0), secret_pem, files.stream(1), public_pem);
  keyexport::write_openssh_public(*key, files.stream(2), openssh_public);
  files.finish();
  files.commit(lock);
  std::cerr << "written public key to \"" << public_pem << "\"\n"
            << "written secret key to \"" << secret_pem << "\"\n"
            << "written OpenSSH public key to \"" << openssh_public << "\"\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 1) {
    std::cerr << "Usage: " << (argc > 0 && argv[0] != nullptr ? argv[0] : "rsa-keyexport")
              << "\n\twrites seckey.pem, pubkey.pem and seckey.pem.pub"
                 " from the key files in this directory\n";
    return 255;
  }
  try {
    secrets::keep_in_process();
    return run();
  } catch (const std::exception& failure) {
    std::cerr << failure.what() << '\n';
    return 255;
  }
}
