// Telling a file a dead run of ours left from anything else that may sit
// at one of its names: the checks made before a file is renamed or removed.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "common/descriptor.h"

namespace files {

// What proves a file is the one a commit saw: its inode, and what only that
// file carries, its birth time where the file system keeps one, its last
// change of contents and its size.  Inode numbers are reused (ext4 hands a
// freed one to the next new file), but a reused one comes with a new birth
// and modification time: the commit's files are never written again once
// synced, and renames and links change neither.  The nanoseconds of two
// times are forged only with utimensat(), by the owner, who could as well
// write the journal; the owner check keeps every other user out.  Contents
// are not hashed: the old file may be anything up to any size, and reading
// all of it in every run costs more than it proves beyond this.
//
// `device` is written down with the rest, but never compared: it is the
// number of where the disk is attached, which changes when a loop image,
// a USB disk or a dm or NVMe device comes back under another one after a
// crash.  Every file a journal names is in the journal's own directory, so
// it is on the directory's mount, and that is what a file is checked
// against (on_directory_mount).
struct file_identity {
  std::uint64_t device = 0, inode = 0, size = 0;
  std::int64_t born_s = 0, born_ns = 0, modified_s = 0, modified_ns = 0;
  bool operator==(const file_identity&) const = default;
};

// Whether the file open at `fd`, found at a name in the directory open at
// `directory`, is on the directory's own mount, not one mounted over the
// name.  The kernel's mount ids say so where it has them: a device number
// does not, since an overlay whose layers are on two file systems gives
// each layer's files a number of their own, and its directories another.
// Without mount ids, the two device numbers.
bool on_directory_mount(int directory, int fd);

// Whether the file open at `fd`, found at a name in the directory open at
// `directory`, is the file `recorded` describes: on the directory's mount,
// with the recorded inode, size, birth and modification times.  The
// recorded device plays no part.
bool is_recorded_file(int directory, int fd, const file_identity& recorded);

// The identity of the file open at `fd`; false with errno set on failure.
bool identity_of(int fd, file_identity& out);

// Every temporary, and the journal of a commit, carries an exclusive flock
// for as long as the run that made it lives; the kernel drops it when that
// run ends, however it ends.  This tells a live run from a dead one across
// pid namespaces and, through the lock manager, across machines, where a
// pid tells nothing.  Where flock does not work, nobody can tell: the file
// counts as alive and stays.  A shared lock taken here is held for as
// long as `fd` stays open, so that no run takes the file back meanwhile.
bool taken_by_a_live_run(int fd);

// `entry` opened for reading if it is a regular file of our own, else
// nothing.  Nothing else is ever opened: a FIFO or device may act on an
// open, and a symbolic link is never followed.
descriptor open_own_file(int directory, const char* entry);

// Whether `entry` in `directory` still names the file open at `fd`.
bool still_named(int directory, const char* entry, int fd);

// Why a file may not be touched, or empty when it may: `entry` is a regular
// file of our own that is the file `expected` describes (is_recorded_file,
// on `directory`'s mount), that no live run holds, still at its name.
// `fd` keeps it open (and locked) for the caller.
std::string prove(int directory, const std::string& entry, const file_identity& expected,
                  descriptor& fd);

}  // namespace files
