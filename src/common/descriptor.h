// The one owner of a file descriptor in every tool: closed when it goes.
#pragma once

#include <unistd.h>

#include <utility>

class descriptor {
 public:
  descriptor() = default;
  explicit descriptor(int fd) : fd_(fd) {}
  descriptor(descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  descriptor& operator=(descriptor&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~descriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives the number up to a new owner, such as fdopen.
  int release() { return std::exchange(fd_, -1); }
  // Closes it now.  The answer is ignored on purpose: the number is free
  // either way, and whatever is written where it matters has been synced
  // and checked before, or the stream over a copy of it reports the error.
  void reset() {
    if (fd_ >= 0) (void)::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};
