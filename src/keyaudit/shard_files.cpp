#include "keyaudit/shard_files.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <random>
#include <stdexcept>

#include "common/c_deleter.h"
#include "common/descriptor.h"
#include "common/failure.h"

namespace keyaudit {
namespace {

using digest_context = std::unique_ptr<EVP_MD_CTX, common::c_deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;

// SHA-256 taken over bytes given in pieces.
class sha256 {
 public:
  sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1)
      throw std::runtime_error("rsa-keyaudit: SHA-256 is not available");
  }
  void add(const void* bytes, std::size_t length) {
    if (EVP_DigestUpdate(context_.get(), bytes, length) != 1)
      throw std::runtime_error("rsa-keyaudit: SHA-256 failed");
  }
  std::string hex() {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest.data(), &length) != 1)
      throw std::runtime_error("rsa-keyaudit: SHA-256 failed");
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned int i = 0; i < length; ++i) {
      text += digits[digest[i] >> 4];
      text += digits[digest[i] & 15];
    }
    return text;
  }

 private:
  digest_context context_;
};

// The directory a path names its file in: "." for a bare name.
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// The last component of a path.
std::string name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// All of the bytes, however many write() calls that takes.
void write_all(int fd, const char* bytes, std::size_t length, const std::string& name) {
  while (length > 0) {
    const ssize_t wrote = ::write(fd, bytes, std::min<std::size_t>(length, 1 << 30));
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote < 0) throw system_failure("rsa-keyaudit: " + name, errno);
    bytes += wrote;
    length -= static_cast<std::size_t>(wrote);
  }
}

constexpr std::size_t chunk_bytes = 1 << 20;

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  sha256 d;
  d.add(bytes.data(), bytes.size());
  return d.hex();
}

void token_writer::number(std::uint64_t value) {
  out_ += std::to_string(value);
  out_ += ' ';
}

void token_writer::bytes(std::string_view text) {
  out_ += std::to_string(text.size());
  out_ += ':';
  out_ += text;
  out_ += ' ';
}

void token_writer::integer(const mpz_class& value) {
  out_ += value.get_str(16);
  out_ += ' ';
}

void token_reader::corrupt() const {
  throw std::runtime_error("rsa-keyaudit: " + what_ + ": truncated or corrupt");
}

std::string_view token_reader::token() {
  const std::size_t space = text_.find(' ');
  if (space == std::string_view::npos || space == 0) corrupt();
  const std::string_view t = text_.substr(0, space);
  text_.remove_prefix(space + 1);
  return t;
}

std::uint64_t token_reader::number() {
  const std::string_view t = token();
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(t.data(), t.data() + t.size(), value);
  if (error != std::errc() || end != t.data() + t.size()) corrupt();
  return value;
}

std::string token_reader::bytes() {
  const std::size_t colon = text_.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 20) corrupt();
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(text_.data(), text_.data() + colon, length);
  if (error != std::errc() || end != text_.data() + colon) corrupt();
  if (text_.size() - colon - 1 < length + 1 || text_[colon + 1 + length] != ' ') corrupt();
  std::string value(text_.substr(colon + 1, length));
  text_.remove_prefix(colon + 2 + length);
  return value;
}

mpz_class token_reader::integer() {
  const std::string_view t = token();
  if (!std::all_of(t.begin(), t.end(),
                   [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    corrupt();
  mpz_class value;
  if (value.set_str(std::string(t), 16) != 0) corrupt();
  return value;
}

void token_reader::end() {
  if (text_.empty() || text_.front() != '\n') corrupt();
  text_.remove_prefix(1);
}

void token_reader::expect(std::string_view expected) {
  const std::string found = bytes();
  if (found != expected)
    throw std::runtime_error("rsa-keyaudit: " + what_ + ": \"" + std::string(expected) +
                             "\" expected");
}

output_file::output_file(std::string name) : name_(std::move(name)) {
  std::random_device seed;
  std::mt19937_64 pick(seed());
  const std::string dir = directory_of(name_);
  for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
    temporary_ = dir + "/." + name_of(name_) + ".tmp." + std::to_string(::getpid()) + "." +
                 std::to_string(pick() % 1000000000);
    fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd_ < 0 && errno != EEXIST) throw system_failure("rsa-keyaudit: " + name_, errno);
  }
  if (fd_ < 0) throw system_failure("rsa-keyaudit: " + name_, EEXIST);
}

output_file::~output_file() {
  if (fd_ >= 0) {
    (void)::close(fd_);
    (void)::unlink(temporary_.c_str());
  }
}

void output_file::write(std::string_view bytes) {
  write_all(fd_, bytes.data(), bytes.size(), name_);
}

void output_file::commit() {
  if (::fsync(fd_) != 0) throw system_failure("rsa-keyaudit: " + name_, errno);
  if (::rename(temporary_.c_str(), name_.c_str()) != 0)
    throw system_failure("rsa-keyaudit: " + name_, errno);
  (void)::close(fd_);
  fd_ = -1;
}

std::string read_whole(const std::string& path) {
  const descriptor f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.valid()) throw system_failure("rsa-keyaudit: " + path, errno);
  std::string text;
  std::vector<char> buffer(chunk_bytes);
  for (;;) {
    const ssize_t got = ::read(f.get(), buffer.data(), buffer.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw system_failure("rsa-keyaudit: " + path, errno);
    if (got == 0) return text;
    text.append(buffer.data(), static_cast<std::size_t>(got));
  }
}

std::string read_part(const std::string& path, std::uint64_t offset, std::uint64_t length) {
  const descriptor f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!f.valid()) throw system_failure("rsa-keyaudit: " + path, errno);
  std::string text(length, '\0');
  std::uint64_t done = 0;
  while (done < length) {
    const ssize_t got =
        ::pread(f.get(), text.data() + done, std::min<std::uint64_t>(length - done, 1 << 30),
                static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw system_failure("rsa-keyaudit: " + path, errno);
    if (got == 0) throw std::runtime_error("rsa-keyaudit: " + path + ": truncated or corrupt");
    done += static_cast<std::uint64_t>(got);
  }
  return text;
}

std::uint64_t magnitude_bytes(const mpz_class& x) {
  if (x == 0) return 0;
  return (mpz_sizeinbase(x.get_mpz_t(), 2) + 7) / 8;
}

// The magnitude's bytes are its limbs from the top, each most significant
// byte first; the top limb gives only the bytes the number has.
std::string write_magnitude(output_file& out, const mpz_class& x) {
  sha256 d;
  const std::uint64_t length = magnitude_bytes(x);
  const std::size_t limb_count = mpz_size(x.get_mpz_t());
  const mp_limb_t* limbs = mpz_limbs_read(x.get_mpz_t());
  std::string chunk;
  chunk.reserve(chunk_bytes + sizeof(mp_limb_t));
  const auto flush = [&] {
    d.add(chunk.data(), chunk.size());
    out.write(chunk);
    chunk.clear();
  };
  for (std::size_t i = limb_count; i-- > 0;) {
    const std::size_t bytes =
        i + 1 == limb_count ? length - (limb_count - 1) * sizeof(mp_limb_t) : sizeof(mp_limb_t);
    for (std::size_t b = bytes; b-- > 0;) chunk += static_cast<char>(limbs[i] >> (8 * b));
    if (chunk.size() >= chunk_bytes) flush();
  }
  if (!chunk.empty()) flush();
  return d.hex();
}

std::string read_magnitude(std::FILE* in, std::uint64_t length, mpz_class& x) {
  sha256 d;
  const std::uint64_t limb_count = (length + sizeof(mp_limb_t) - 1) / sizeof(mp_limb_t);
  if (limb_count > static_cast<std::uint64_t>(INT32_MAX))
    throw std::runtime_error("rsa-keyaudit: a number of " + std::to_string(length) +
                             " bytes is past what GMP holds");
  if (limb_count == 0) {
    x = 0;
    return d.hex();
  }
  mp_limb_t* limbs = mpz_limbs_write(x.get_mpz_t(), static_cast<mp_size_t>(limb_count));
  std::vector<unsigned char> chunk(chunk_bytes);
  std::uint64_t limb = limb_count - 1;
  std::size_t left = length - limb * sizeof(mp_limb_t);  // bytes still to come of this limb
  mp_limb_t value = 0;
  for (std::uint64_t done = 0; done < length;) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(length - done, chunk_bytes));
    if (std::fread(chunk.data(), 1, want, in) != want) {
      mpz_limbs_finish(x.get_mpz_t(), 0);
      return {};
    }
    d.add(chunk.data(), want);
    for (std::size_t i = 0; i < want; ++i) {
      value = (value << 8) | chunk[i];
      if (--left == 0) {
        limbs[limb--] = value;
        value = 0;
        left = sizeof(mp_limb_t);
      }
    }
    done += want;
  }
  mpz_limbs_finish(x.get_mpz_t(), static_cast<mp_size_t>(limb_count));
  return d.hex();
}

}  // namespace keyaudit
