#include "keyaudit/sources.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "common/descriptor.h"
#include "keyfile/reader.h"

namespace keyaudit {
namespace {

void unreadable(const std::string& path, int err, collection& out) {
  std::fprintf(stderr, "rsa-keyaudit: %s: %s\n", path.c_str(), std::strerror(err));
  ++out.unreadable;
}

// No key's line comes near this; the rest of a longer line is dropped, so
// that a file without line breaks cannot fill memory.
constexpr std::size_t longest_line = 1 << 20;

void append_capped(std::string& line, std::string_view more) {
  if (line.size() < longest_line) line.append(more.substr(0, longest_line - line.size()));
}

// Feeds the text of an open descriptor to a text_reader in lines.  A NUL
// byte marks a binary file, which holds no key in any text form: it is one
// not-a-key, and the rest is not read.
void read_lines(int fd, const std::string& path, collection& out) {
  text_reader reader(path, out);
  std::string pending;
  std::vector<char> buffer(1 << 16);
  std::size_t line = 0;
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      reader.finish();
      unreadable(path, errno, out);
      return;
    }
    if (got == 0) break;
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(got));
    if (chunk.find('\0') != std::string_view::npos) {
      out.not_a_key(path + ":" + std::to_string(line + 1));
      return;
    }
    std::size_t at = 0;
    for (;;) {
      const std::size_t end = chunk.find('\n', at);
      if (end == std::string_view::npos) break;
      if (pending.empty()) {
        reader.line(chunk.substr(at, std::min(end - at, longest_line)));
      } else {
        append_capped(pending, chunk.substr(at, end - at));
        reader.line(pending);
        pending.clear();
      }
      ++line;
      at = end + 1;
    }
    append_capped(pending, chunk.substr(at));
  }
  if (!pending.empty()) reader.line(pending);
  reader.finish();
}

// The tool's own key file: "e = " for pubkey.rsa, "d = " for seckey.rsa.
// Only the first byte is read here; the reader reads (and wipes) the rest.
void read_key_file(int fd, const std::string& path, collection& out) {
  char letter = 0;
  ssize_t got;
  do got = ::pread(fd, &letter, 1, 0);
  while (got < 0 && errno == EINTR);
  if (got < 0) return unreadable(path, errno, out);
  if (letter != 'e' && letter != 'd') return out.not_a_key(path + ":1");
  try {
    keyfile::key_line_pair key = keyfile::read_key_file(path.c_str(), letter);
    const mpz_class e = letter == 'e' ? key.value : mpz_class();
    key.value = 0;  // d is never needed
    out.add_rsa(path, 1, std::move(key.n), e, letter == 'e');
  } catch (const std::runtime_error&) {
    out.not_a_key(path + ":1");
  }
}

bool is_key_file_name(const std::string& path) { return path.size() > 4 && path.ends_with(".rsa"); }

// One regular file (or what an argument names).  Inside a directory only
// regular files are read: O_NONBLOCK keeps a FIFO that took a file's place
// from making the walk wait, and fstat turns it away.
void read_file(const std::string& path, bool named, collection& out) {
  const descriptor f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (named ? 0 : O_NONBLOCK)));
  if (!f.valid()) return unreadable(path, errno, out);
  struct stat st;
  if (::fstat(f.get(), &st) != 0) return unreadable(path, errno, out);
  if (S_ISDIR(st.st_mode)) return unreadable(path, EISDIR, out);
  if (!named && !S_ISREG(st.st_mode)) return;
  if (S_ISREG(st.st_mode) && is_key_file_name(path))
    read_key_file(f.get(), path, out);
  else
    read_lines(f.get(), path, out);
}

std::string join(const std::string& dir, const char* name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

void read_directory(const std::string& path, collection& out, const read_progress& progress) {
  std::vector<std::string> names;
  {
    DIR* dir = ::opendir(path.c_str());
    if (dir == nullptr) return unreadable(path, errno, out);
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
      if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
        names.emplace_back(entry->d_name);
      errno = 0;
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0) unreadable(path, err, out);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string child = join(path, name.c_str());
    struct stat st;
    if (::lstat(child.c_str(), &st) != 0) {
      unreadable(child, errno, out);
    } else if (S_ISDIR(st.st_mode)) {
      read_directory(child, out, progress);
    } else if (S_ISREG(st.st_mode)) {
      read_file(child, false, out);
      progress(out);
    }
  }
}

}  // namespace

void read_argument(const std::string& argument, collection& out, const read_progress& progress) {
  if (argument == "-") {
    read_lines(STDIN_FILENO, "(standard input)", out);
  } else {
    struct stat st;
    if (::stat(argument.c_str(), &st) != 0)
      unreadable(argument, errno, out);
    else if (S_ISDIR(st.st_mode))
      read_directory(argument, out, progress);
    else
      read_file(argument, true, out);
  }
  progress(out);
}

}  // namespace keyaudit
