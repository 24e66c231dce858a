#include "keygen/generate.h"

#include "keyfile/writer.h"
#include "keygen/command_line.h"
#include "keysets/keysets.h"

namespace keygen {

void generate_key_pair(const byte_source& next_byte, int bits, std::uint32_t supplied,
                       std::ostream& log) {
  const int D = digit_count(bits);
  const prime_lengths lengths = split_bits(bits);
  for (;;) {
    const mpz_class p = draw_prime(next_byte, D, lengths.first);
    log << "Got one prime.\n";
    // n = p^2 has another totient and would give a key that does not work.
    mpz_class q;
    do q = draw_prime(next_byte, D, lengths.second);
    while (q == p);
    log << "Got second prime.\n";
    const mpz_class n = p * q;

    // Opened at this fixed point of every attempt, after both primes and
    // before e is drawn: a directory the key files cannot be made in ends
    // the run after the two progress lines, before a byte is spent on e.
    keyfile::key_files files;
    const mpz_class phi = (p - 1) * (q - 1);
    const mpz_class e = choose_public_exponent(n, phi, D, supplied, next_byte);
    const auto d = find_private_exponent(e, phi);
    if (!d || !keys_agree(e, *d, n)) {
      log << "failed to find d, starting again\n";
      continue;
    }
    files.write(e, *d, n);
    files.commit(log, keysets::directory_sets());
    log << "written public key to \"" << keysets::public_key_file << "\"\n";
    log << "written secret key to \"" << keysets::secret_key_file << "\"\n";
    return;
  }
}

}  // namespace keygen
