// The one form every tool reports a failing system call in: the subject, a
// colon, a space and the system's text for the error.
#pragma once

#include <cstring>
#include <stdexcept>
#include <string>
#include <string_view>

// The subject is only viewed, so that `system_failure(name, errno)` builds
// nothing before errno is read: the message is made from `err` afterwards.
inline std::runtime_error system_failure(std::string_view subject, int err) {
  std::string text(subject);
  text += ": ";
  text += std::strerror(err);
  return std::runtime_error(text);
}
