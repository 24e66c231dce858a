#include "files/lock.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <sstream>
#include <stdexcept>

#include "common/failure.h"

namespace files {
namespace {

std::string current_directory() {
  char path[PATH_MAX];
  return getcwd(path, sizeof path) != nullptr ? path : ".";
}

std::string in_seconds(std::chrono::milliseconds bound) {
  std::ostringstream text;
  text << std::chrono::duration<double>(bound).count() << " s";
  return text.str();
}

// Takes the lock on `fd`, waiting for at most `bound` and saying so once
// when another holds it.  False where the file system cannot lock: any
// failure but EWOULDBLOCK (ENOLCK, or EBADF from NFS, which emulates flock
// with write locks).
bool take_lock(int fd, std::ostream& progress, std::chrono::milliseconds bound) {
  using clock = std::chrono::steady_clock;
  const clock::time_point deadline = clock::now() + bound;
  bool told = false;
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return false;
    if (!told)
      progress << "waiting for the lock on \"" << current_directory() << "\"\n" << std::flush;
    told = true;
    if (clock::now() >= deadline)
      throw std::runtime_error("gave up waiting for the lock on \"" + current_directory() +
                               "\" after " + in_seconds(bound));
    const timespec pause{0, 10 * 1000 * 1000};
    nanosleep(&pause, nullptr);
  }
}

}  // namespace

// Opening the directory is where the design's plain "<file>: <error>"
// stands: a directory we may not read keeps us from the key files.
directory_lock::directory_lock(const std::string& subject, std::ostream& progress,
                               std::chrono::milliseconds bound)
    : fd_(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
  if (!fd_.valid()) throw system_failure(subject, errno);
  held_ = take_lock(fd_.get(), progress, bound);
}

}  // namespace files
