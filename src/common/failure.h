// The one form every tool reports a failing system call in: the subject, a
// colon, a space and the system's text for the error.
#pragma once

#include <cstring>
#include <stdexcept>
#include <string>

inline std::runtime_error system_failure(const std::string& subject, int err) {
  return std::runtime_error(subject + ": " + std::strerror(err));
}
