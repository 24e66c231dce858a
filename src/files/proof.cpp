#include "files/proof.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace files {

bool identity_of(int fd, file_identity& out) {
  struct statx st {};
  if (statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &st) != 0) return false;
  // Major 8, minor 1 becomes 0x800000001: the halves cannot overlap.
  out.device = (std::uint64_t{st.stx_dev_major} << 32) | st.stx_dev_minor;
  out.inode = st.stx_ino;
  out.size = st.stx_size;
  // Without a birth time the rest has to do: both sides then read 0.
  const bool born = (st.stx_mask & STATX_BTIME) != 0;
  out.born_s = born ? st.stx_btime.tv_sec : 0;
  out.born_ns = born ? st.stx_btime.tv_nsec : 0;
  out.modified_s = st.stx_mtime.tv_sec;
  out.modified_ns = st.stx_mtime.tv_nsec;
  return true;
}

bool on_directory_mount(int directory, int fd) {
  struct statx dir {
  }, file{};
  if (statx(directory, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_MNT_ID, &dir) != 0 ||
      statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_MNT_ID, &file) != 0)
    return false;
  if ((dir.stx_mask & file.stx_mask & STATX_MNT_ID) != 0) return dir.stx_mnt_id == file.stx_mnt_id;
  return dir.stx_dev_major == file.stx_dev_major && dir.stx_dev_minor == file.stx_dev_minor;
}

bool is_recorded_file(int directory, int fd, const file_identity& recorded) {
  file_identity found;
  if (!identity_of(fd, found) || !on_directory_mount(directory, fd)) return false;
  found.device = recorded.device;  // where the disk was attached then: no proof
  return found == recorded;
}

// Any failure of flock() counts as taken. On success the shared lock stays with `fd` until that is
// closed.
bool taken_by_a_live_run(int fd) { return flock(fd, LOCK_SH | LOCK_NB) != 0; }

descriptor open_own_file(int directory, const char* entry) {
  struct stat before {};
  if (fstatat(directory, entry, &before, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(before.st_mode) ||
      before.st_uid != geteuid())
    return {};
  // A FIFO swapped in after the look could block a plain open; with O_NONBLOCK it returns at once
  // and the second look rejects it.
  descriptor fd(
      openat(directory, entry, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.valid()) return {};
  struct stat opened {};
  // Swapped for another between the look and the open: not the one judged.
  if (fstat(fd.get(), &opened) != 0 || opened.st_ino != before.st_ino ||
      opened.st_dev != before.st_dev || !S_ISREG(opened.st_mode) || opened.st_uid != geteuid())
    return {};
  return fd;
}

bool still_named(int directory, const char* entry, int fd) {
  struct stat named {
  }, opened{};
  return fstatat(directory, entry, &named, AT_SYMLINK_NOFOLLOW) == 0 && fstat(fd, &opened) == 0 &&
         named.st_ino == opened.st_ino && named.st_dev == opened.st_dev;
}

std::string prove(int directory, const std::string& entry, const file_identity& expected,
                  descriptor& fd) {
  struct stat st {};
  if (fstatat(directory, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return "gone";
  fd = open_own_file(directory, entry.c_str());
  if (!fd.valid()) return "not a regular file of this user's";
  if (!is_recorded_file(directory, fd.get(), expected)) return "not the file the commit left";
  if (taken_by_a_live_run(fd.get())) return "held by a live run";
  if (!still_named(directory, entry.c_str(), fd.get())) return "replaced meanwhile";
  return {};
}

}  // namespace files
