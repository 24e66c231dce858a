// Both tools' command lines from any bytes, the arguments split at NULs.
//
// rsa-keygen reads its two operands as atoi does, within range: checked
// against strtoll's reading of the same text.  rsa-keyexport's getopt_long
// table: a run it lets go on has no operand, at most one passphrase source
// with what that source needs, and a comment with no line break.
#include <getopt.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_check.h"
#include "keyexport/command_line.h"
#include "keygen/command_line.h"

namespace {

// strtoll's reading, where it does not overflow.
std::optional<long long> decimal(const char* text) {
  errno = 0;
  const long long value = std::strtoll(text, nullptr, 10);
  if (errno == ERANGE) return std::nullopt;
  return value;
}

void check_keygen(const char* size_text, const char* exponent_text) {
  const auto size = decimal(size_text);
  const bool size_fits =
      size && *size >= 32 && *size <= std::numeric_limits<std::int32_t>::max() - 3;
  FUZZ_CHECK(keygen::read_size(size_text) ==
             (size_fits ? std::optional<int>(*size) : std::nullopt));

  const auto e = decimal(exponent_text);
  std::optional<std::uint32_t> expected;
  if (e && *e >= std::numeric_limits<std::int32_t>::min() &&
      *e <= std::numeric_limits<std::uint32_t>::max()) {
    const auto pattern = static_cast<std::uint32_t>(*e);
    if (pattern == 0 || (pattern != 1 && pattern % 2 == 1)) expected = pattern;
  }
  FUZZ_CHECK(keygen::read_exponent(exponent_text) == expected);
}

bool digits_only(const char* text) {
  if (*text == '\0') return false;
  for (; *text != '\0'; ++text)
    if (*text < '0' || *text > '9') return false;
  return true;
}

void check_keyexport(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int argc = static_cast<int>(args.size());
  optind = 0;  // getopt_long starts afresh
  // What the parser says to a user is not under test: out of sight.
  std::FILE* const saved = stderr;
  static std::FILE* const nowhere = std::fopen("/dev/null", "w");
  stderr = nowhere;
  keyexport::export_options o;
  const options::parsed outcome = keyexport::read_options(argc, argv.data(), o);
  stderr = saved;
  FUZZ_CHECK(o.comment.find_first_of("\r\n") == std::string::npos ||
             outcome == options::parsed::usage_error);
  if (outcome != options::parsed::run) return;
  FUZZ_CHECK(optind == argc);
  using keyexport::passphrase_source;
  FUZZ_CHECK((o.source == passphrase_source::file) == (o.passphrase_file != nullptr));
  FUZZ_CHECK((o.source == passphrase_source::descriptor) == (o.passphrase_fd >= 0));
  FUZZ_CHECK(o.passphrase_fd <= 1000000);
  // Every option and value is one whole argument: the file name and the
  // descriptor's digits are given as typed.
  if (o.source == passphrase_source::descriptor) {
    bool typed = false;
    for (int k = 1; k < argc; ++k) {
      const std::string& a = args[static_cast<std::size_t>(k)];
      const char* value = a.starts_with("--passphrase-fd=")        ? a.c_str() + 16
                          : a == "--passphrase-fd" && k + 1 < argc ? argv[k + 1]
                                                                   : nullptr;
      if (value != nullptr && digits_only(value) && std::atoi(value) == o.passphrase_fd)
        typed = true;
    }
    FUZZ_CHECK(typed);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> args{"rsa-keyexport"};
  std::string current;
  for (std::size_t k = 0; k < size && args.size() < 64; ++k) {
    if (data[k] == 0) {
      args.push_back(current);
      current.clear();
    } else {
      current += static_cast<char>(data[k]);
    }
  }
  if (args.size() < 64) args.push_back(current);
  check_keygen(args[1].c_str(), args.size() > 2 ? args[2].c_str() : "0");
  check_keyexport(args);
  return 0;
}
