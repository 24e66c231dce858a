// One new file of a set, from its creation until it is committed under its
// final name or discarded: the shape of an atomic file that owns its
// descriptor, its stream and, while it has one, its temporary name.
#pragma once

#include <csignal>
#include <cstdio>
#include <memory>
#include <string>

#include "common/descriptor.h"
#include "files/sets.h"

namespace files {

// Where the handler of an ending signal finds a named temporary to remove:
// a fatal signal runs no destructors.  The handler reads a slot only once
// its path is whole.
struct pending_slot {
  char path[4096];
  volatile std::sig_atomic_t in_use = 0;
};

class temporary_file {
 public:
  // Creates the file for the final name `name`: anonymous where the file
  // system allows, otherwise named "<name>.tmp.<pid>.<k>", born with its
  // final access.  It holds an flock for as long as this run lives, which
  // tells other runs that it is not stale.  `slot` is where its name is
  // kept for the signal handler.  Throws std::runtime_error with the plain
  // "<name>: <error>" of a file that cannot be opened, and
  // "<name>: <step>: <error>" for a later step.
  temporary_file(const std::string& name, access kind, pending_slot& slot);
  ~temporary_file();  // discards it unless it was committed
  temporary_file(const temporary_file&) = delete;
  temporary_file& operator=(const temporary_file&) = delete;

  const std::string& name() const { return name_; }
  std::FILE* stream() const { return stream_.get(); }
  int fd() const { return fd_.get(); }
  // Its temporary name, empty while it is anonymous or once committed.
  const std::string& path() const { return path_; }

  // Flushes, syncs and closes the stream; the text that passed through its
  // buffer is wiped.
  void finish();
  // Gives an anonymous file a temporary name; a named one keeps its own.
  // Throws "<name>: naming its new file: <error>".
  void give_name();
  // The file is at its final name now, or left for the next run: it is no
  // longer this one's to remove.
  void forget();
  // Removes the temporary name if it still names this file.
  void discard();

 private:
  struct stream_closer {
    void operator()(std::FILE* stream) const;
  };
  void create_named(access kind);
  void open_stream();
  void track();

  std::string name_;
  pending_slot& slot_;
  std::string path_;
  descriptor fd_;                   // keeps an anonymous file alive until it is named
  std::unique_ptr<char[]> buffer_;  // the stream's, wiped once it is closed
  std::unique_ptr<std::FILE, stream_closer> stream_;
};

}  // namespace files
