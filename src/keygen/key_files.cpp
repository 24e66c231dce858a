#include "keygen/key_files.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace keygen {

void key_files::write(const mpz_class& e, const mpz_class& d, const mpz_class& n) {
  const auto line = [this](std::size_t k, const char* format, const mpz_class& x) {
    // %Zx writes lowercase hex with no prefix or padding, 0 as "0".
    if (gmp_fprintf(files_.stream(k), format, x.get_mpz_t()) < 0)
      throw std::runtime_error(std::string(files_.name(k)) + ": " + std::strerror(errno));
  };
  line(public_key, "e = %Zx\n", e);
  line(secret, "d = %Zx\n", d);
  line(secret, "n = %Zx\n", n);
  line(public_key, "n = %Zx\n", n);
  files_.finish();
}

}  // namespace keygen
