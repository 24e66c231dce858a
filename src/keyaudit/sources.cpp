#include "keyaudit/sources.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <vector>

#include "common/descriptor.h"
#include "keyaudit/escape.h"
#include "keyfile/reader.h"
#include "secrets/secrets.h"

namespace keyaudit {

line_splitter::~line_splitter() { secrets::wipe(pending_.data(), pending_.size()); }

void line_splitter::pass(std::string_view line) {
  ++lines_;
  each_(line);
}

bool line_splitter::feed(std::string_view bytes) {
  while (!binary_ && !bytes.empty()) {
    const std::size_t end = bytes.find('\n');
    const std::string_view piece = bytes.substr(0, end);
    if (piece.find('\0') != std::string_view::npos) {
      binary_ = true;
      break;
    }
    if (pending_.size() < longest_line)
      pending_.append(piece.substr(0, longest_line - pending_.size()));
    if (end == std::string_view::npos) break;
    pass(pending_);
    secrets::wipe(pending_.data(), pending_.size());
    pending_.clear();
    bytes.remove_prefix(end + 1);
  }
  if (binary_) {
    secrets::wipe(pending_.data(), pending_.size());
    pending_.clear();
  }
  return !binary_;
}

void line_splitter::finish() {
  if (!binary_ && !pending_.empty()) pass(pending_);
  secrets::wipe(pending_.data(), pending_.size());
  pending_.clear();
}

namespace {

// No key's DER comes near this; a longer structure is read as text.
constexpr std::size_t longest_der = 1 << 20;
// A SEQUENCE's tag and its longest length field that longest_der allows.
constexpr std::size_t der_header = 5;

// The whole size of the DER SEQUENCE that `bytes` begins with, from its
// tag and definite length; none where they are not one or it is too long.
std::optional<std::size_t> der_size(std::string_view bytes) {
  if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0x30) return std::nullopt;
  const auto first = static_cast<unsigned char>(bytes[1]);
  if (first < 0x80) return 2 + std::size_t{first};
  const std::size_t count = first & 0x7f;
  if (count == 0 || count > der_header - 2 || bytes.size() < 2 + count) return std::nullopt;
  std::size_t length = 0;
  for (std::size_t i = 0; i < count; ++i)
    length = length << 8 | static_cast<unsigned char>(bytes[2 + i]);
  if (length > longest_der) return std::nullopt;
  return 2 + count + length;
}

std::string_view as_text(const wiped_bytes& bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void unreadable(const std::string& path, int err, collection& out) {
  std::fprintf(stderr, "rsa-keyaudit: %s: %s\n", plain_name(path).c_str(), std::strerror(err));
  ++out.unreadable;
}

// Text in lines through one text_reader; a binary input is one not-a-key.
class text_input {
 public:
  text_input(const std::string& path, collection& out)
      : path_(path),
        out_(out),
        reader_(path, out),
        lines_([this](std::string_view line) { reader_.line(line); }) {}
  bool feed(std::string_view bytes) { return lines_.feed(bytes); }
  void finish(bool text) {
    if (text) {
      lines_.finish();
      reader_.finish();
    } else {
      out_.not_a_key(path_ + ":" + std::to_string(lines_.lines() + 1));
    }
  }

 private:
  const std::string& path_;
  collection& out_;
  text_reader reader_;
  line_splitter lines_;
};

// Reads from `fd` onto the end of `held` until it holds `want` bytes or
// the input ends; false, with errno, on an error.
bool read_until(int fd, wiped_bytes& held, std::size_t want, bool& ended) {
  while (!ended && held.size() < want) {
    const std::size_t had = held.size();
    held.resize(want);
    const ssize_t got = ::read(fd, held.data() + had, want - had);
    held.resize(had + (got > 0 ? static_cast<std::size_t>(got) : 0));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return false;
    ended = got == 0;
  }
  return true;
}

// An open descriptor's bytes, as read_bytes reads them, without ever
// holding more than one DER structure or one chunk and one line.
void read_stream(int fd, const std::string& path, collection& out) {
  constexpr std::size_t chunk = 1 << 16;
  wiped_bytes held;
  bool ended = false;
  if (!read_until(fd, held, der_header, ended)) return unreadable(path, errno, out);
  if (const auto size = der_size(as_text(held))) {
    if (!read_until(fd, held, *size + 1, ended)) return unreadable(path, errno, out);
    if (ended && held.size() == *size && read_der(as_text(held), path, out)) return;
  }
  text_input text(path, out);
  bool is_text = text.feed(as_text(held));
  while (is_text && !ended) {
    held.clear();
    if (!read_until(fd, held, chunk, ended)) return unreadable(path, errno, out);
    is_text = text.feed(as_text(held));
  }
  text.finish(is_text);
}

// The tool's own key file: "e = " for pubkey.rsa, "d = " for seckey.rsa.
// The reader reads (and wipes) it; d is never kept.
void read_key_file(const std::string& path, char letter, collection& out) {
  try {
    keyfile::key_line_pair key = keyfile::read_key_file(path.c_str(), letter);
    const mpz_class e = letter == 'e' ? key.value : mpz_class();
    key.value = 0;
    out.add_rsa(path, 1, std::move(key.n), e, {key_use::held, {}, false, letter == 'e'});
  } catch (const std::runtime_error&) {
    out.not_a_key(path + ":1");
  }
}

// 'e' for pubkey.rsa, 'd' for seckey.rsa, the names rsa-keygen writes; 0
// for any other name.
char key_file_letter(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  const std::string_view name = slash == std::string::npos
                                    ? std::string_view(path)
                                    : std::string_view(path).substr(slash + 1);
  return name == "pubkey.rsa" ? 'e' : name == "seckey.rsa" ? 'd' : 0;
}

std::string join(const std::string& dir, const char* name) {
  return dir.ends_with('/') ? dir + name : dir + "/" + name;
}

void read_directory(const std::string& path, collection& out, const read_progress& progress);

// The entries of a directory but "." and "..", in name order.
std::vector<std::string> directory_entries(const std::string& path, collection& out) {
  std::vector<std::string> names;
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) {
    unreadable(path, errno, out);
    return names;
  }
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) unreadable(path, err, out);
  std::sort(names.begin(), names.end());
  return names;
}

void read_directory(const std::string& path, collection& out, const read_progress& progress) {
  for (const std::string& name : directory_entries(path, out)) {
    const std::string child = join(path, name.c_str());
    struct stat st;
    if (::lstat(child.c_str(), &st) != 0) {
      unreadable(child, errno, out);
    } else if (S_ISDIR(st.st_mode)) {
      read_directory(child, out, progress);
    } else if (S_ISREG(st.st_mode)) {
      read_file(child, reached::walked, out);
      progress(out);
    }
  }
}

}  // namespace

void read_bytes(std::string_view bytes, const std::string& path, collection& out) {
  if (const auto size = der_size(bytes); size && *size == bytes.size())
    if (read_der(bytes, path, out)) return;
  text_input text(path, out);
  text.finish(text.feed(bytes));
}

// O_NONBLOCK keeps a FIFO that took a walked file's place from making the
// walk wait, and fstat then turns it away.
void read_file(const std::string& path, reached how, collection& out) {
  const bool walked = how == reached::walked;
  const descriptor f(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (walked ? O_NONBLOCK : 0)));
  if (!f.valid()) return unreadable(path, errno, out);
  struct stat st;
  if (::fstat(f.get(), &st) != 0) return unreadable(path, errno, out);
  if (S_ISDIR(st.st_mode)) return unreadable(path, EISDIR, out);
  if (walked && !S_ISREG(st.st_mode)) return;
  if (const char letter = key_file_letter(path); letter != 0 && S_ISREG(st.st_mode))
    return read_key_file(path, letter, out);
  read_stream(f.get(), path, out);
}

void read_argument(const std::string& argument, collection& out, const read_progress& progress) {
  if (argument == "-") {
    read_stream(STDIN_FILENO, "(standard input)", out);
  } else {
    struct stat st;
    if (::stat(argument.c_str(), &st) != 0)
      unreadable(argument, errno, out);
    else if (S_ISDIR(st.st_mode))
      read_directory(argument, out, progress);
    else
      read_file(argument, reached::named, out);
  }
  progress(out);
}

}  // namespace keyaudit
