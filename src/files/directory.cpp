/*
 * Lists through a duplicate descriptor, since closedir() closes the one it reads.
 */
#include "files/directory.h"

#include <dirent.h>
#include <unistd.h>

#include "common/descriptor.h"

namespace files {

std::vector<std::string> entries_of(int directory) {
  std::vector<std::string> names;
  descriptor fd(dup(directory));
  if (!fd.valid()) return names;
  DIR* listing = fdopendir(fd.get());
  if (listing == nullptr) return names;
  fd.release();  // the listing's now
  // The duplicate shares its offset with `directory`, which an earlier listing may have moved.
  rewinddir(listing);
  while (const dirent* entry = readdir(listing)) names.emplace_back(entry->d_name);
  closedir(listing);
  return names;
}

}  // namespace files
