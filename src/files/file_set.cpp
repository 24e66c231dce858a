#include "files/file_set.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <optional>
#include <sstream>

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

void file_set::commit(const directory_lock& held, const directory_sets& sets) {
  // An interrupt finds the old set or the new one, and no untracked
  // temporary.
  const signals::ending_held signals_held;
  const int directory = held.directory();
  sweep(directory, sets);
  // A directory may have appeared at a final name since the files were
  // made: a swap would move it aside.
  for (auto& t : files_) {
    struct stat st {};
    if (fstatat(directory, t->name().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
      throw system_failure(t->name(), EISDIR);
  }
  for (auto& t : files_) t->give_name();

  std::vector<journal_entry> entries;
  try {
    for (auto& t : files_)
      entries.push_back(prepare_entry(directory, t->name(), t->path(), t->fd()));
  } catch (...) {
    drop_old(directory, entries);
    throw;
  }
  std::optional<journal_file> written;
  try {
    written.emplace(directory, journal_, entries);
  } catch (...) {
    drop_old(directory, entries);
    throw;
  }
  std::vector<bool> placed(files_.size(), false);
  try {
    for (std::size_t k = 0; k < files_.size(); ++k) placed[k] = place(directory, entries[k]);
    // Success is reported only for a set that survives a crash: a
    // directory that cannot be synced may come back with the old names or
    // none, so the old set goes back in and the run fails.
    if (fsync(directory) != 0)
      throw system_failure(files_.front()->name() + ": syncing the directory", errno);
  } catch (...) {
    // The failure being reported is the one that matters; what the undoing
    // would say goes nowhere.
    std::ostringstream unheard;
    const bool restored = settle(directory, entries, true, unheard);
    // The journal, still on disk, has the next run redo this if the sync
    // did not hold.
    (void)fsync(directory);
    for (auto& t : files_) t->forget();
    if (!restored) written->keep();  // an old file may have no other name now
    throw;
  }
  // The old files: their second names, and after a swap the temporary
  // names that hold them now.
  drop_old(directory, entries);
  for (std::size_t k = 0; k < files_.size(); ++k) {
    if (!placed[k]) (void)unlinkat(directory, entries[k].fresh.c_str(), 0);
    files_[k]->forget();
  }
}

}  // namespace files
