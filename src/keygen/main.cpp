// rsa-keygen: one RSA key pair from timer jitter, into pubkey.rsa and seckey.rsa.
#include <cstdint>
#include <iostream>
#include <optional>

#include "common/signals.h"
#include "common/tool_main.h"
#include "entropy/jitter.h"
#include "keygen/command_line.h"
#include "keygen/generate.h"
#include "secrets/secrets.h"

namespace {

int run(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "Usage: " << (argc > 0 && argv[0] != nullptr ? argv[0] : "rsa-keygen")
              << " <modulus> [<public exponent>]\n"
              << "\tgive modulus size in bits\n"
              << "\toptionally give your choice of public exponent\n";
    return 255;
  }
  const auto bits = keygen::read_size(argv[1]);
  if (!bits) {
    std::cerr << "Invalid keysize.\n";
    return 255;
  }
  const auto exponent = argc > 2 ? keygen::read_exponent(argv[2]) : std::optional<std::uint32_t>(0);
  if (!exponent) {
    std::cerr << "Invalid public exponent.\n";
    return 255;
  }
  keygen::generate_key_pair(entropy::get_random, *bits, *exponent, std::cerr);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return tool::run([&] {
    secrets::keep_in_process();
    signals::ignore_file_size_signal();
    return run(argc, argv);
  });
}
