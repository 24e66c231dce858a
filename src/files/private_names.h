// The names a run gives its own files beside a final name: temporaries
// "<name>.tmp.<pid>.<k>" and commit journals "<name>.commit.<pid>.<k>".
#pragma once

#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

namespace files {

inline constexpr char temporary_infix[] = ".tmp.";
inline constexpr char journal_infix[] = ".commit.";

// Whether `entry` is "<name><infix><pid>.<k>", with a pid that fits in a
// pid_t (no other can be one of ours) and a number.
bool is_private_name(std::string_view entry, std::string_view name, std::string_view infix);

// Whether `entry` is a temporary "<name>.tmp.<pid>.<k>" of this process.
bool is_own_temporary(std::string_view entry, std::string_view name);

// Tries `take` on "<name><infix><pid>.<k>" for k = 0, 1, ... while it fails
// only because the name is taken, so that nothing already there is ever
// reused or written through.  The name it took, or empty with errno set.
// A name with our pid is taken only by our own other files, by one that an
// earlier process of the same pid left, or by one planted there: a few at
// most.  The bound of 100 ends the search in a directory filled with
// planted names, which then fails as EEXIST instead of going on for ever.
template <typename Take>
std::string take_private_name(const std::string& name, const char* infix, Take take) {
  const std::string stem = name + infix + std::to_string(getpid()) + ".";
  for (unsigned k = 0; k < 100; ++k) {
    std::string path = stem + std::to_string(k);
    if (take(path.c_str())) return path;
    if (errno != EEXIST) return {};
  }
  errno = EEXIST;
  return {};
}

}  // namespace files
