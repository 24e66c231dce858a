// The passphrase readers on any bytes, from a file and from a pipe as
// --passphrase-fd reads it: an accepted passphrase is exactly the first
// line without its line feed, from 1 to longest_passphrase bytes, none of
// them NUL (which no C string of a passphrase could carry whole); the
// descriptor reader leaves every byte after that line in the pipe; a
// refusal names where the passphrase came from.
#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "keyexport/passphrase.h"

namespace {

// Within a pipe's buffer, so that the whole input is written before reading.
constexpr std::size_t largest_input = 4096;

// Checks what `read` made of `input`; true when it was accepted.
template <typename Read>
bool check_reading(Read read, std::string_view input, const std::string& subject) {
  const std::string_view line = input.substr(0, input.find('\n'));
  keyexport::passphrase got;
  try {
    read(got);
  } catch (const std::runtime_error& refused) {
    FUZZ_CHECK(std::string_view(refused.what()).starts_with(subject + ": "));
    // Refused for its length, or for a NUL in it.
    FUZZ_CHECK(line.empty() || line.size() > keyexport::longest_passphrase ||
               line.find('\0') != std::string_view::npos);
    return false;
  }
  FUZZ_CHECK(got.size >= 1 && got.size <= keyexport::longest_passphrase);
  FUZZ_CHECK(line.find('\0') == std::string_view::npos);
  FUZZ_CHECK(std::string_view(got.bytes, got.size) == line);
  FUZZ_CHECK(got.bytes[got.size] == '\0');
  return true;
}

void read_from_file(std::string_view input, const std::uint8_t* data) {
  static const fuzz::scratch_file file("passphrase");
  file.write(data, input.size());
  check_reading(
      [&](keyexport::passphrase& p) {
        keyexport::read_passphrase_file(file.path(), "seckey.pem", p);
      },
      input, file.path());
}

void read_from_pipe(std::string_view input) {
  int ends[2];
  FUZZ_CHECK(::pipe2(ends, O_CLOEXEC) == 0);
  FUZZ_CHECK(::write(ends[1], input.data(), input.size()) == static_cast<ssize_t>(input.size()));
  ::close(ends[1]);
  const bool accepted = check_reading(
      [&](keyexport::passphrase& p) {
        keyexport::read_passphrase_descriptor(ends[0], "seckey.pem", p);
      },
      input, "passphrase descriptor " + std::to_string(ends[0]));
  if (accepted) {
    char rest[largest_input];
    std::size_t kept = 0;
    for (ssize_t got; (got = ::read(ends[0], rest + kept, sizeof rest - kept)) > 0;)
      kept += static_cast<std::size_t>(got);
    const std::size_t line_end = input.find('\n');
    const std::string_view after =
        line_end == std::string_view::npos ? std::string_view() : input.substr(line_end + 1);
    FUZZ_CHECK(std::string_view(rest, kept) == after);
  }
  ::close(ends[0]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > largest_input) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  read_from_file(input, data);
  read_from_pipe(input);
  return 0;
}
