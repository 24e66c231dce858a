#include "files/file_set.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <optional>

#include "common/failure.h"
#include "files/journal.h"
#include "files/sweep.h"

namespace files {
namespace {

// The set whose temporaries an ending signal removes: one at a time.
pending_slot* volatile pending_slots = nullptr;
volatile std::sig_atomic_t pending_count = 0;

}  // namespace

void file_set::remove_pending() {
  for (std::sig_atomic_t k = 0; k < pending_count; ++k)
    if (pending_slots[k].in_use) (void)unlink(pending_slots[k].path);
}

file_set::file_set(std::string journal, const std::vector<file_request>& requests)
    : journal_(std::move(journal)),
      slots_(std::make_unique<pending_slot[]>(requests.size())),
      cleanup_(remove_pending) {
  pending_slots = slots_.get();
  pending_count = static_cast<std::sig_atomic_t>(requests.size());
  try {
    std::size_t k = 0;
    for (const file_request& request : requests)
      files_.push_back(std::make_unique<temporary_file>(request.name, request.kind, slots_[k++]));
  } catch (...) {
    files_.clear();
    pending_count = 0;
    pending_slots = nullptr;
    throw;
  }
}

file_set::~file_set() {
  files_.clear();
  pending_count = 0;
  pending_slots = nullptr;
}

void file_set::finish() {
  for (auto& t : files_) t->finish();
}

void file_set::commit(const recovered& done) {
  // An interrupt finds the old set or the new one, and no untracked
  // temporary.
  const signals::ending_held signals_waiting;
  const int directory = done.lock().directory();
  sweep(directory, done.maker(), done.sets());
  // A directory may have appeared at a final name since the files were
  // made: a swap would move it aside.
  for (auto& t : files_) {
    struct stat st {};
    if (fstatat(directory, t->name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      throw system_failure(t->name(), EISDIR);
  }
  for (auto& t : files_) t->give_name();

  std::vector<journal_entry> entries;
  std::vector<commit_step> steps(files_.size());
  try {
    for (std::size_t k = 0; k < files_.size(); ++k)
      entries.push_back(prepare_entry(directory, files_[k]->name(), files_[k]->path(),
                                      files_[k]->fd(), steps[k]));
  } catch (...) {
    // Nothing has changed hands: the old files' second names go at once.
    (void)undo_own_commit(directory, entries, steps);
    throw;
  }
  std::optional<journal_file> written;
  try {
    written.emplace(directory, done.maker(), journal_, entries);
  } catch (...) {
    (void)undo_own_commit(directory, entries, steps);
    throw;
  }
  try {
    for (std::size_t k = 0; k < files_.size(); ++k) place(directory, entries[k], steps[k]);
    // Success is reported only for a set that survives a crash: a
    // directory that cannot be synced may come back with the old names or
    // none, so the old set goes back in and the run fails.
    if (fsync(directory) != 0)
      throw system_failure(files_.front()->name() + ": syncing the directory", errno);
  } catch (...) {
    // The failure being reported is the one that matters.
    const bool restored = undo_own_commit(directory, entries, steps);
    // The journal, still on disk, has the next run redo this if the sync
    // did not hold.
    (void)fsync(directory);
    for (auto& t : files_) t->forget();
    if (!restored) written->keep();  // an old file may have no other name now
    throw;
  }
  complete(directory, entries, steps);
  for (auto& t : files_) t->forget();
}

}  // namespace files
