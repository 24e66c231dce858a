// The batch GCD alone, as rsa-keyaudit runs it, over hex moduli one a line
// (bench/audit's cache): prints the 0-based indexes of the moduli whose gcd
// with the others' product is not 1, so that its time can be set beside a
// whole audit's and the peer's on the same moduli and threads.
#include <gmpxx.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "keyaudit/batch_gcd.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr, "usage: %s MODULI [THREADS [GROUPS]]\n", argv[0]);
    return 255;
  }
  std::ifstream in(argv[1]);
  std::vector<mpz_class> moduli;
  for (std::string line; std::getline(in, line);) moduli.emplace_back(line, 16);
  keyaudit::batch_options o;
  o.threads = argc > 2 ? static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)) : 4;
  o.groups = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 1;
  const std::vector<mpz_class> g = keyaudit::batch_gcd(moduli, o);
  for (std::size_t i = 0; i < g.size(); ++i)
    if (g[i] != 1) std::printf("%zu\n", i);
  return 0;
}
