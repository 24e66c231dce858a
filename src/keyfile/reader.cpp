#include "keyfile/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <string_view>

#include "common/descriptor.h"
#include "common/failure.h"
#include "secrets/secrets.h"

namespace keyfile {
namespace {

// "d = " or "n = ", the digits of a number up to the largest modulus, "\n".
constexpr std::size_t longest_line = 4 + largest_modulus_bits / 4 + 1;
constexpr std::size_t longest_key_file = 2 * longest_line;

std::runtime_error malformed(const char* name, char letter) {
  return std::runtime_error(std::string(name) + ": not a key file (expected the lines \"" + letter +
                            " = <hex>\" and \"n = <hex>\")");
}

// The text of a key file, wiped when it goes: half of it is d.
struct key_text {
  char bytes[longest_key_file + 1];
  std::size_t size = 0;
  key_text() = default;
  key_text(const key_text&) = delete;
  key_text& operator=(const key_text&) = delete;
  ~key_text() { secrets::wipe(bytes, sizeof bytes); }
};

// Opening a device must do nothing: some act on the open itself (/dev/ptmx
// makes a terminal), so the name is looked at first and only a regular
// file is opened; and should one be swapped in meanwhile, O_NONBLOCK keeps
// a FIFO from waiting for a writer and O_NOCTTY a terminal from becoming
// the run's controlling one.  Nothing is read before fstat has shown a
// regular file.
// Symbolic links are followed: a link to a key file kept elsewhere is an
// ordinary setup, and reading through one gives away nothing the user
// cannot read.
void read_all(const char* name, key_text& text) {
  struct stat st;
  if (::stat(name, &st) != 0) throw system_failure(name, errno);
  const auto not_regular = [name] {
    return std::runtime_error(std::string(name) + ": not a regular file");
  };
  if (!S_ISREG(st.st_mode)) throw not_regular();
  const descriptor f(::open(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!f.valid()) throw system_failure(name, errno);
  if (::fstat(f.get(), &st) != 0) throw system_failure(name, errno);
  if (!S_ISREG(st.st_mode)) throw not_regular();
  const auto too_long = [name] {
    return std::runtime_error(std::string(name) + ": longer than the key file of a " +
                              std::to_string(largest_modulus_bits) + "-bit modulus");
  };
  if (static_cast<std::size_t>(st.st_size) > longest_key_file) throw too_long();
  // One byte more than allowed tells a file that grew since fstat.
  while (text.size < sizeof text.bytes) {
    const ssize_t got = ::read(f.get(), text.bytes + text.size, sizeof text.bytes - text.size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw system_failure(name, errno);
    if (got == 0) break;
    text.size += static_cast<std::size_t>(got);
  }
  if (text.size > longest_key_file) throw too_long();
}

// Parses "<prefix><hex>\n" at `at`: lowercase digits, no leading zeros.
// The digits are read in place, so no copy of them is left behind.
bool parse_line(key_text& text, std::size_t& at, const std::string& prefix, mpz_class& out) {
  const std::string_view all(text.bytes, text.size);
  if (all.compare(at, prefix.size(), prefix) != 0) return false;
  const std::size_t start = at + prefix.size();
  const std::size_t end = all.find('\n', start);
  if (end == std::string_view::npos || end == start) return false;
  const std::string_view digits = all.substr(start, end - start);
  if (digits.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
  if (digits.size() > 1 && digits[0] == '0') return false;
  text.bytes[end] = '\0';
  const int status = mpz_set_str(out.get_mpz_t(), text.bytes + start, 16);
  text.bytes[end] = '\n';
  if (status != 0) return false;
  at = end + 1;
  return true;
}

}  // namespace

key_line_pair read_key_file(const char* name, char letter) {
  key_text text;
  read_all(name, text);
  key_line_pair key;
  std::size_t at = 0;
  if (!parse_line(text, at, std::string(1, letter) + " = ", key.value) ||
      !parse_line(text, at, "n = ", key.n) || at != text.size)
    throw malformed(name, letter);
  return key;
}

}  // namespace keyfile
