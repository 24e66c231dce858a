// jitter-sample COUNT: COUNT raw bytes of the timer-jitter source on standard
// output, and on standard error what a user needs to judge the source.
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <vector>

#include "entropy/jitter.h"

namespace {

// The most-common-value estimate of min-entropy per sample, for a binary
// source of n samples of which `ones` are 1: the upper 99% bound of the
// commoner value's probability, as bits.
double most_common_value_entropy(std::uint64_t ones, std::uint64_t n) {
  const double top = static_cast<double>(ones > n - ones ? ones : n - ones);
  const double p = top / static_cast<double>(n);
  const double upper = std::fmin(1.0, p + 2.576 * std::sqrt(p * (1.0 - p) / static_cast<double>(n - 1)));
  return upper < 1.0 ? -std::log2(upper) : 0.0;
}

bool read_count(const char* text, unsigned long& count) {
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  count = std::strtoul(text, &end, 10);
  return errno == 0 && *end == '\0' && count > 0;
}

bool write_all(const unsigned char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

int run(int argc, char** argv) {
  unsigned long count = 0;
  if (argc != 2 || !read_count(argv[1], count)) {
    std::fprintf(stderr, "Usage: %s <count>\n\twrites <count> raw bytes of timer jitter\n",
                 argc > 0 && argv[0] != nullptr ? argv[0] : "jitter-sample");
    return 255;
  }
  std::vector<unsigned char> chunk;
  chunk.reserve(4096);
  std::uint64_t ones = 0;
  for (unsigned long k = 0; k < count; ++k) {
    const auto byte = static_cast<unsigned char>(entropy::get_random());
    ones += static_cast<unsigned>(std::popcount(byte));
    chunk.push_back(byte);
    if (chunk.size() == chunk.capacity() || k + 1 == count) {
      if (!write_all(chunk.data(), chunk.size())) {
        std::perror("jitter-sample: standard output");
        return 255;
      }
      chunk.clear();
    }
  }
  const entropy::jitter_status s = entropy::status();
  const std::uint64_t samples = 8 * static_cast<std::uint64_t>(count);
  std::fprintf(stderr, "tick period: %u us\n", s.period_us);
  const unsigned long long empty = s.empty_ticks, all = s.ticks + s.empty_ticks;
  std::fprintf(stderr, "ticks that found no turn: %llu of %llu\n", empty, all);
  std::fprintf(stderr, "min-entropy (most common value): %.4f bits per tick over %llu ticks\n",
               most_common_value_entropy(ones, samples), static_cast<unsigned long long>(samples));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "%s\n", failure.what());
    return 255;
  }
}
