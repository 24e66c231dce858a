// The files that a sharded audit's steps pass to each other: records in a
// plain token form any byte can go through, numbers of any length, a digest
// over each part, and files that appear under their final name only whole.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace keyaudit {

// SHA-256 of bytes, as 64 hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// Tokens appended to a buffer: a number in decimal, bytes as
// "<length>:<bytes>", an integer in hexadecimal, each followed by a space;
// end() closes a record with a line feed, so that a file stays readable.
class token_writer {
 public:
  void number(std::uint64_t value);
  void bytes(std::string_view text);
  void integer(const mpz_class& value);
  void end() { out_ += '\n'; }
  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Reads what a token_writer wrote; anything else, or too little of it, is
// refused with "<what>: truncated or corrupt".
class token_reader {
 public:
  token_reader(std::string_view text, std::string what) : text_(text), what_(std::move(what)) {}
  std::uint64_t number();
  std::string bytes();
  mpz_class integer();
  void end();
  // The word `expected` as a bytes token, or a refusal naming what was found.
  void expect(std::string_view expected);
  bool at_end() const { return text_.empty(); }
  [[noreturn]] void corrupt() const;

 private:
  std::string_view token();

  std::string_view text_;
  std::string what_;
};

// A file written under a temporary name of its own in the directory of its
// final one (created with O_EXCL, so never another's), renamed onto the
// final name once whole and synced, and removed if it never gets there.
class output_file {
 public:
  explicit output_file(std::string name);
  ~output_file();
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;

  void write(std::string_view bytes);
  // Syncs it and gives it its final name.
  void commit();

 private:
  std::string name_;
  std::string temporary_;
  int fd_ = -1;
};

// The whole of a file, or the `length` bytes at `offset`; a file shorter
// than that is refused as truncated.
std::string read_whole(const std::string& path);
std::string read_part(const std::string& path, std::uint64_t offset, std::uint64_t length);

// The magnitude of a non-negative integer, most significant byte first, of
// exactly magnitude_bytes(x) bytes: written straight from its limbs, so
// that a number of any length costs no second copy.  A length is a 64-bit
// count: GMP's own raw format stops at 2^31 bytes.
std::uint64_t magnitude_bytes(const mpz_class& x);
// Writes the magnitude to `out` and returns its SHA-256 in hexadecimal.
std::string write_magnitude(output_file& out, const mpz_class& x);
// Reads `length` bytes of magnitude from an open stream into x, and
// returns their SHA-256 in hexadecimal.
std::string read_magnitude(std::FILE* in, std::uint64_t length, mpz_class& x);

}  // namespace keyaudit
