// Where the keys come from: files, directories walked as "grep -r" walks
// them, and standard input, and the one line reader that all of them go
// through.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "keyaudit/key_forms.h"

namespace keyaudit {

// Cuts bytes given in pieces of any size into lines, each passed on
// without its line feed, the same lines whatever the pieces.  A line is
// passed up to its first MiB, the rest of it dropped, so that a file
// without line breaks cannot fill memory.  A NUL byte marks a binary file,
// which holds no key in any text form: the line that holds it, and all
// after, are not passed.  What it holds of a line is wiped.
class line_splitter {
 public:
  static constexpr std::size_t longest_line = 1 << 20;
  using sink = std::function<void(std::string_view line)>;

  explicit line_splitter(sink each) : each_(std::move(each)) {}
  ~line_splitter();
  line_splitter(const line_splitter&) = delete;
  line_splitter& operator=(const line_splitter&) = delete;

  // False once a NUL byte has been met, in these bytes or before.
  bool feed(std::string_view bytes);
  // At the end of the input: the last line, if no line feed ended it.
  void finish();
  // The lines passed on so far: the one after them holds the NUL, if any.
  std::size_t lines() const { return lines_; }

 private:
  void pass(std::string_view line);

  sink each_;
  wiped_string pending_;
  std::size_t lines_ = 0;
  bool binary_ = false;
};

// One input held in memory, as a file of these bytes is read: a whole DER
// structure as one key, anything else as text in lines, a binary one
// counted as one not-a-key at the line of its first NUL.
void read_bytes(std::string_view bytes, const std::string& path, collection& out);

// Called after each input is read, for a progress display.
using read_progress = std::function<void(const collection&)>;

// How a file was reached: named on the command line, where a FIFO or a
// device is read through (rsa-keyaudit <(...)), or met in a walk, where
// only a regular file is read and nothing may make the walk wait.
enum class reached { named, walked };

// Reads one file: "pubkey.rsa" and "seckey.rsa" are the tool's own key
// files, read with their reader (a seckey.rsa for its modulus only); any
// other file as read_bytes reads its bytes.  An unreadable file is
// reported on standard error and counted.
void read_file(const std::string& path, reached how, collection& out);

// Reads every key under `argument` into `out`: "-" is standard input, named
// "(standard input)"; a directory is walked recursively, its entries in name
// order, symbolic links within it and anything but regular files passed
// over; a file is read by read_file.  Paths are named as reached from
// `argument`.  An unreadable input is reported on standard error and
// counted, never fatal.
void read_argument(const std::string& argument, collection& out, const read_progress& progress);

}  // namespace keyaudit
