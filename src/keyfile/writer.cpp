#include "keyfile/writer.h"

#include <cerrno>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/failure.h"
#include "files/recovery.h"
#include "keysets/keysets.h"
#include "secrets/secrets.h"

namespace keyfile {

key_files::key_files() : files_(keysets::key_pair()) {}

void key_files::write(const mpz_class& e, const mpz_class& d, const mpz_class& n) {
  const auto line = [this](std::size_t k, const char* label, const mpz_class& x) {
    // Lowercase hex with no prefix or padding, 0 as "0", in a buffer that is
    // wiped afterwards: it may hold d.
    std::vector<char> text(mpz_sizeinbase(x.get_mpz_t(), 16) + 2);
    // Needs room for the digits, a possible sign and the final zero: 255 gives "ff" in 4 bytes.
    mpz_get_str(text.data(), 16, x.get_mpz_t());
    std::FILE* stream = files_.stream(k);
    const bool written = std::fputs(label, stream) >= 0 && std::fputs(text.data(), stream) >= 0 &&
                         std::fputc('\n', stream) != EOF;
    // Saved first, as the wipe might change errno.
    const int err = errno;
    secrets::wipe(text.data(), text.size());
    if (!written) throw system_failure(files_.name(k) + ": writing its new file", err);
  };
  // In each file the exponent precedes n, because read_key_file rejects the reverse order.
  line(public_key, "e = ", e);
  line(secret, "d = ", d);
  line(secret, "n = ", n);
  line(public_key, "n = ", n);
  files_.finish();
}

void key_files::commit(std::ostream& progress, const files::directory_sets& sets) {
  const char* subject = keysets::secret_key_file;
  const files::directory_lock lock(subject, progress);
  files_.commit(files::recover(lock, keysets::journal_maker, sets, subject, progress));
}

}  // namespace keyfile
