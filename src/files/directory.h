// Listing a directory, for the recovery and the sweep.
#pragma once

#include <string>
#include <vector>

namespace files {

// Every name in `directory`, or none when it cannot be listed.
std::vector<std::string> entries_of(int directory);

}  // namespace files
