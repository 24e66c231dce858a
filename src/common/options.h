// One table of command-line options per tool, from which both getopt_long's
// tables and the --help text are made, so that the two never disagree.
#pragma once

#include <getopt.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace options {

// An option's number: decimal digits only (no sign, no white space, which
// strtoul would take), from `least` to `most`.
inline std::optional<unsigned long> read_decimal(const char* text, unsigned long least,
                                                 unsigned long most) {
  if (*text < '0' || *text > '9') return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long n = std::strtoul(text, &end, 10);
  if (errno != 0 || *end != '\0' || n < least || n > most) return std::nullopt;
  return n;
}

struct entry {
  const char* name;      // long name, without "--"
  char short_name;       // 0: long only
  const char* argument;  // its value's name, or nullptr when it takes none
  const char* help;
  int id;  // what getopt_long returns for it
};

// getopt_long's short option string: "+" first, so that the first operand
// ends the options, then ":" after each that takes a value.
inline std::string short_options(const std::vector<entry>& table) {
  std::string text = "+";
  for (const entry& s : table) {
    if (s.short_name == 0) continue;
    text += s.short_name;
    if (s.argument != nullptr) text += ':';
  }
  return text;
}

// getopt_long's long option table, ended by a zero entry.
inline std::vector<option> long_options(const std::vector<entry>& table) {
  std::vector<option> longs;
  for (const entry& s : table)
    longs.push_back(
        {s.name, s.argument != nullptr ? required_argument : no_argument, nullptr, s.id});
  longs.push_back({nullptr, 0, nullptr, 0});
  return longs;
}

// One line per option, GNU style: "  -C, --comment TEXT  help".
inline void print_help(std::FILE* out, const std::vector<entry>& table) {
  for (const entry& s : table) {
    std::string left = s.short_name != 0 ? std::string("  -") + s.short_name + ", --" : "      --";
    left += s.name;
    if (s.argument != nullptr) left += std::string(" ") + s.argument;
    std::fprintf(out, "%-28s  %s\n", left.c_str(), s.help);
  }
}

// What reading a command line came to.
enum class parsed { run, help, version, usage_error };

// Help, version and usage errors end a run here, with the status they give
// (help and version on standard output, the usage on standard error);
// nullopt when the run goes on.  `help_note`, when given, follows the options.
inline std::optional<int> answer(parsed outcome, const char* tool, const char* name,
                                 const std::vector<entry>& table,
                                 void (*print_usage)(std::FILE*, const char*),
                                 const char* help_note = nullptr) {
  switch (outcome) {
    case parsed::help:
      print_usage(stdout, name);
      print_help(stdout, table);
      if (help_note != nullptr) std::printf("%s\n", help_note);
      return std::fflush(stdout) == 0 ? 0 : 255;
    case parsed::version:
      std::printf("%s (rsa-keygen) %s\n", tool, RSA_KEYGEN_VERSION);
      return std::fflush(stdout) == 0 ? 0 : 255;
    case parsed::usage_error:
      print_usage(stderr, name);
      return 255;
    case parsed::run:
      break;
  }
  return std::nullopt;
}

}  // namespace options
