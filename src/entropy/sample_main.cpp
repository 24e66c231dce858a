// jitter-sample [--period US] [--ticks] [--turns FILE] COUNT: raw output of
// the timer-jitter source on standard output, on standard error what a user
// needs to judge the source, and with --turns each tick's turn count.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string_view>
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

bool read_number(const char* text, unsigned long& number) {
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  number = std::strtoul(text, &end, 10);
  return errno == 0 && *end == '\0' && number > 0;
}

struct options {
  unsigned long count = 0;
  unsigned long period_us = 0;  // 0: settle as rsa-keygen does
  bool ticks = false;           // one tick per output byte instead of eight
  const char* turns = nullptr;  // file for each tick's turn count
};

bool read_options(int argc, char** argv, options& o) {
  int k = 1;
  for (; k < argc && argv[k][0] == '-' && argv[k][1] == '-'; ++k) {
    const std::string_view opt = argv[k];
    if (opt == "--ticks") {
      o.ticks = true;
    } else if (opt == "--turns" && k + 1 < argc) {
      o.turns = argv[++k];
    } else if (opt == "--period" && k + 1 < argc) {
      if (!read_number(argv[++k], o.period_us) || o.period_us > 999999) return false;
    } else {
      return false;
    }
  }
  return k + 1 == argc && read_number(argv[k], o.count);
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

// The trace of --turns: a line for up to 16 consecutive ticks at one period,
// "PERIOD: TURNS TURNS ...", an empty tick as 0.
bool write_turns(const char* path, const entropy::recorded_tick* ticks, std::uint32_t n) {
  std::FILE* f = std::fopen(path, "w");
  if (f == nullptr) return false;
  for (std::uint32_t k = 0, on_line = 0; k < n; ++k) {
    if (on_line == 16 || (k > 0 && ticks[k].period_us != ticks[k - 1].period_us)) {
      std::fputc('\n', f);
      on_line = 0;
    }
    if (on_line == 0) std::fprintf(f, "%u:", ticks[k].period_us);
    std::fprintf(f, " %u", ticks[k].turns);
    ++on_line;
  }
  if (n > 0) std::fputc('\n', f);
  return std::fclose(f) == 0;
}

double monotonic_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<double>(now.tv_sec) * 1e6 + static_cast<double>(now.tv_nsec) / 1e3;
}

int run(int argc, char** argv) {
  options o;
  if (!read_options(argc, argv, o)) {
    std::fprintf(stderr,
                 "Usage: %s [--period US] [--ticks] [--turns FILE] <count>\n"
                 "\twrites <count> raw bytes of timer jitter, or <count> ticks one a byte\n",
                 argc > 0 && argv[0] != nullptr ? argv[0] : "jitter-sample");
    return 255;
  }
  if (o.period_us != 0) entropy::fix_period(static_cast<unsigned>(o.period_us));
  const std::uint64_t bytes = o.ticks ? (o.count + 7) / 8 : o.count;
  std::vector<entropy::recorded_tick> trace;
  if (o.turns != nullptr) {
    // Room for every bit, the start-up test and a fair share of empty ticks.
    trace.resize(static_cast<std::size_t>(std::min<std::uint64_t>(32 * bytes + 65536, 1u << 22)));
    entropy::record_ticks(trace.data(), static_cast<std::uint32_t>(trace.size()));
  }
  const double start = monotonic_us();
  double first_byte = start;

  std::uint64_t left = o.count;  // output bytes still to write
  std::array<std::uint64_t, 8> ones_at{};  // by bit position
  std::vector<unsigned char> chunk;
  chunk.reserve(4096);
  for (std::uint64_t k = 0; k < bytes; ++k) {
    const int byte = entropy::get_random();
    if (k == 0) first_byte = monotonic_us();
    for (int bit = 7; bit >= 0; --bit) {
      const int b = (byte >> bit) & 1;
      ones_at[bit] += b;
      if (o.ticks && left > 0 && chunk.size() < chunk.capacity()) {
        chunk.push_back(static_cast<unsigned char>(b));
        --left;
      }
    }
    if (!o.ticks) {
      chunk.push_back(static_cast<unsigned char>(byte));
      --left;
    }
    if (chunk.size() + 8 > chunk.capacity() || k + 1 == bytes) {
      if (!write_all(chunk.data(), chunk.size())) {
        std::perror("jitter-sample: standard output");
        return 255;
      }
      chunk.clear();
    }
  }
  const double end = monotonic_us();
  if (o.turns != nullptr) {
    entropy::record_ticks(nullptr, 0);
    if (!write_turns(o.turns, trace.data(), entropy::ticks_recorded())) {
      std::perror(o.turns);
      return 255;
    }
    if (entropy::ticks_not_recorded() > 0)
      std::fprintf(stderr, "turns: the last %u ticks did not fit in the trace\n",
                   entropy::ticks_not_recorded());
  }

  const entropy::jitter_status s = entropy::status();
  std::uint64_t ones = 0;
  for (std::uint64_t n : ones_at) ones += n;
  const std::uint64_t samples = 8 * bytes;
  std::fprintf(stderr, "tick period: %u us%s\n", s.period_us, o.period_us ? " (fixed)" : "");
  const unsigned long long empty = s.empty_ticks, all = s.ticks + s.empty_ticks;
  std::fprintf(stderr, "ticks that found no turn: %llu of %llu\n", empty, all);
  std::fprintf(stderr, "min-entropy (most common value): %.4f bits per tick over %llu ticks\n",
               most_common_value_entropy(ones, samples), static_cast<unsigned long long>(samples));
  std::fprintf(stderr, "share of ones by tick, first after arming (bit 7) to last (bit 0):");
  for (int bit = 7; bit >= 0; --bit)
    std::fprintf(stderr, " %.4f", static_cast<double>(ones_at[bit]) / static_cast<double>(bytes));
  std::fprintf(stderr, "\nfirst byte after: %.1f ms\n", (first_byte - start) / 1e3);
  if (bytes > 1)
    std::fprintf(stderr, "each further byte: %.2f us\n",
                 (end - first_byte) / static_cast<double>(bytes - 1));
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
