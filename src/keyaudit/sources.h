// Where the keys come from: files, directories walked as "grep -r" walks
// them, and standard input.
#pragma once

#include <functional>
#include <string>

#include "keyaudit/key_forms.h"

namespace keyaudit {

// Called after each input is read, for a progress display.
using read_progress = std::function<void(const collection&)>;

// Reads every key under `argument` into `out`: "-" is standard input, named
// "(standard input)"; a directory is walked recursively, its entries in name
// order, symbolic links within it and anything but regular files passed
// over; a file named "*.rsa" is one of the tool's own key files, read with
// its reader (a seckey.rsa for its modulus only), any other file is read as
// text.  Paths are named as reached from `argument`.  An unreadable input is
// reported on standard error and counted, never fatal.
void read_argument(const std::string& argument, collection& out, const read_progress& progress);

}  // namespace keyaudit
