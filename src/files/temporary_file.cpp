#include "files/temporary_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/failure.h"
#include "common/signals.h"
#include "files/private_names.h"
#include "files/proof.h"
#include "secrets/secrets.h"

namespace files {
namespace {

constexpr std::size_t stream_buffer_size = 4096;

[[noreturn]] void fail(const std::string& name, const char* step, int err) {
  throw system_failure(name + ": " + step, err);
}

// A directory at the final name would make the rename fail after the other
// file was already replaced; anything else there is replaced whole.  The
// plain "<name>: <error>" of a file that cannot be opened.
void check_replaceable(const std::string& name) {
  struct stat st {};
  if (lstat(name.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) throw system_failure(name, EISDIR);
  } else if (errno != ENOENT) {
    throw system_failure(name, errno);
  }
}

// Where O_TMPFILE cannot work: an old kernel (EISDIR) or a file system
// without it (EOPNOTSUPP, or EINVAL from some).
bool anonymous_unsupported(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

mode_t mode_of(access kind) { return kind == access::secret ? 0600 : 0666; }

// Gives an anonymous file the name `path`; never replaces what is there.
bool link_anonymous(int fd, const char* path) {
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (linkat(AT_FDCWD, self.c_str(), AT_FDCWD, path, AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno == EEXIST) return false;
  // Without /proc; older kernels allow this one only with CAP_DAC_READ_SEARCH.
  const int err = errno;
  if (linkat(fd, "", AT_FDCWD, path, AT_EMPTY_PATH) == 0) return true;
  if (errno != EEXIST) errno = err;
  return false;
}

}  // namespace

void temporary_file::stream_closer::operator()(std::FILE* stream) const {
  // On the way out of a failure, which is the one reported: a stream that
  // cannot be flushed holds nothing anyone will read.
  (void)std::fclose(stream);
}

temporary_file::temporary_file(const std::string& name, access kind, pending_slot& slot)
    : name_(name), slot_(slot) {
  check_replaceable(name_);
  {
    // An interrupt finds either no file or a tracked one.
    const signals::ending_held signals_waiting;
    // Anonymous, a killed run leaves nothing; it gets a name only at commit.
    fd_ = descriptor(open(".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode_of(kind)));
    if (fd_.valid()) {
      (void)flock(fd_.get(), LOCK_EX);  // nobody else can reach it yet, nor refuse it
    } else if (anonymous_unsupported(errno)) {
      create_named(kind);
    }
    if (!fd_.valid()) throw system_failure(name_, errno);
  }
  // The umask may take the owner's own access away from a secret.
  if (kind == access::secret && fchmod(fd_.get(), 0600) != 0)
    fail(name_, "making it owner-only", errno);
  open_stream();
}

// Born with the final access, so that no other user can open a secret's
// temporary before it is made owner-only.
void temporary_file::create_named(access kind) {
  path_ = take_private_name(name_, temporary_infix, [this, kind](const char* path) {
    descriptor created(
        open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_of(kind)));
    if (!created.valid()) return false;
    const int fd = created.get();
    // A sweeping run may have found it before the lock was on: then the
    // name is gone, or that run still holds it and is about to remove it.
    const bool locked = flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
    if (!locked || !still_named(AT_FDCWD, path, fd)) {
      // Ours to remove if it still names our file; if not, it is gone.
      if (still_named(AT_FDCWD, path, fd)) (void)unlink(path);
      errno = EEXIST;
      return false;
    }
    fd_ = std::move(created);
    return true;
  });
  if (!path_.empty()) track();
}

void temporary_file::open_stream() {
  descriptor stream_fd(dup(fd_.get()));
  if (!stream_fd.valid()) fail(name_, "opening its stream", errno);
  std::FILE* stream = fdopen(stream_fd.get(), "w");
  if (stream == nullptr) fail(name_, "opening its stream", errno);
  stream_fd.release();  // the stream's now
  stream_.reset(stream);
  // Our own buffer, so that the text that passed through it can be wiped.
  buffer_ = std::make_unique<char[]>(stream_buffer_size);
  setvbuf(stream, buffer_.get(), _IOFBF, stream_buffer_size);
}

temporary_file::~temporary_file() { discard(); }

void temporary_file::finish() {
  std::FILE* stream = stream_.release();
  int err = 0;
  const char* step = "writing its new file";
  if (std::fflush(stream) != 0) err = errno;
  if (err == 0 && fsync(fileno(stream)) != 0) {
    err = errno;
    step = "syncing its new file";
  }
  if (std::fclose(stream) != 0 && err == 0) {
    err = errno;
    step = "closing its new file";
  }
  secrets::wipe(buffer_.get(), stream_buffer_size);
  if (err != 0) fail(name_, step, err);
}

void temporary_file::give_name() {
  if (!path_.empty()) return;
  const signals::ending_held signals_waiting;
  path_ = take_private_name(name_, temporary_infix,
                            [this](const char* path) { return link_anonymous(fd_.get(), path); });
  if (path_.empty()) fail(name_, "naming its new file", errno);
  track();
}

void temporary_file::track() {
  if (path_.size() >= sizeof slot_.path) return;  // left to the next run's sweep
  std::memcpy(slot_.path, path_.c_str(), path_.size() + 1);
  slot_.in_use = 1;
}

void temporary_file::forget() {
  slot_.in_use = 0;
  path_.clear();
}

// A temporary that cannot be removed now is a stale one that the next
// run removes.
void temporary_file::discard() {
  if (stream_) {
    stream_.reset();
    secrets::wipe(buffer_.get(), stream_buffer_size);
  }
  if (!path_.empty() && still_named(AT_FDCWD, path_.c_str(), fd_.get()))
    (void)unlink(path_.c_str());
  fd_.reset();
  forget();
}

}  // namespace files
