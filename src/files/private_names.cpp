/*
 * Matches names as text alone, piece by piece from the front, without looking at any file.
 */
#include "files/private_names.h"

#include <limits.h>

namespace files {
namespace {

bool is_pid_and_number(std::string_view rest) {
  // Takes the leading digits off `rest`; gives -1 when there are none or they pass `limit`, since
  // 0 is a valid number.
  const auto number = [&rest](long limit) {
    std::size_t digits = 0;
    long value = 0;
    while (digits < rest.size() && rest[digits] >= '0' && rest[digits] <= '9') {
      value = value * 10 + (rest[digits] - '0');
      if (value > limit) return -1L;
      ++digits;
    }
    rest.remove_prefix(digits);
    return digits > 0 ? value : -1L;
  };
  const long pid = number(INT_MAX);
  if (pid <= 0 || rest.empty() || rest.front() != '.') return false;
  rest.remove_prefix(1);
  // Up to this limit the next step, value * 10 plus a digit, still fits in a long.
  return number(LONG_MAX / 10 - 9) >= 0 && rest.empty();
}

}  // namespace

bool is_private_name(std::string_view entry, std::string_view name, std::string_view infix) {
  if (name.empty() || entry.substr(0, name.size()) != name) return false;
  entry.remove_prefix(name.size());
  if (entry.substr(0, infix.size()) != infix) return false;
  return is_pid_and_number(entry.substr(infix.size()));
}

bool is_own_temporary(std::string_view entry, std::string_view name) {
  // The closing dot keeps pid 12 from matching "key.tmp.123.0".
  const std::string own = name.size() <= entry.size()
                              ? std::string(name) + temporary_infix + std::to_string(getpid()) + "."
                              : std::string();
  return !own.empty() && entry.substr(0, own.size()) == own &&
         is_private_name(entry, name, temporary_infix);
}

}  // namespace files
