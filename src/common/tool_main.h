// The one place where a tool's failure becomes its report and exit status.
#pragma once

#include <cstdio>
#include <exception>

namespace tool {

// Runs `body`, the whole of a tool, and gives its exit status.  Every
// failure unwinds to here, so that destructors have removed what a failed
// run leaves before its text, which is the whole report, goes to standard
// error and the status is 255.
template <typename Body>
int run(Body body) {
  try {
    return body();
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return 255;
  }
}

}  // namespace tool
