// jitter-sample [--period US] [--ticks] [--turns FILE] COUNT (or --help,
// --version): raw output of the timer-jitter source on standard output, on
// standard error what a user needs to judge the source, and with --turns
// each tick's turn count.
#include <getopt.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "common/failure.h"
#include "common/options.h"
#include "common/tool_main.h"
#include "entropy/jitter.h"

namespace {

// The most-common-value estimate of min-entropy per sample, for a binary
// source of n samples of which `ones` are 1: the upper 99% bound of the
// commoner value's probability, as bits.
double most_common_value_entropy(std::uint64_t ones, std::uint64_t n) {
  const double top = static_cast<double>(ones > n - ones ? ones : n - ones);
  const double p = top / static_cast<double>(n);
  const double upper =
      std::fmin(1.0, p + 2.576 * std::sqrt(p * (1.0 - p) / static_cast<double>(n - 1)));
  return upper < 1.0 ? -std::log2(upper) : 0.0;
}

// A positive count, up to `most`.
bool read_number(const char* text, unsigned long& number, unsigned long most = ULONG_MAX) {
  const auto n = options::read_decimal(text, 1, most);
  if (n) number = *n;
  return n.has_value();
}

struct sample_options {
  unsigned long count = 0;
  unsigned long period_us = 0;  // 0: settle as rsa-keygen does
  bool ticks = false;           // one tick per output byte instead of eight
  const char* turns = nullptr;  // file for each tick's turn count
};

enum { period_option = 256, ticks_option, turns_option };

const std::vector<options::entry> option_table = {
    {"period", 0, "US", "a fixed tick period of US microseconds, no search", period_option},
    {"ticks", 0, nullptr, "one tick per byte (0 or 1), as SP 800-90B tools read", ticks_option},
    {"turns", 0, "FILE", "write each tick's count of loop turns to FILE", turns_option},
    {"help", 'h', nullptr, "print this help and exit", 'h'},
    {"version", 'V', nullptr, "print the version and exit", 'V'},
};

void print_usage(std::FILE* out, const char* name) {
  std::fprintf(out,
               "Usage: %s [--period US] [--ticks] [--turns FILE] <count>\n"
               "\twrites <count> raw bytes of timer jitter, or <count> ticks one a byte\n",
               name);
}

options::parsed read_options(int argc, char** argv, sample_options& o) {
  const std::string shorts = options::short_options(option_table);
  const std::vector<option> longs = options::long_options(option_table);
  for (;;) {
    const int c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr);
    if (c == -1) break;
    switch (c) {
      case period_option:
        if (!read_number(optarg, o.period_us, 999999)) return options::parsed::usage_error;
        break;
      case ticks_option:
        o.ticks = true;
        break;
      case turns_option:
        o.turns = optarg;
        break;
      case 'h':
        return options::parsed::help;
      case 'V':
        return options::parsed::version;
      default:  // getopt_long has said what is wrong
        return options::parsed::usage_error;
    }
  }
  return optind + 1 == argc && read_number(argv[optind], o.count) ? options::parsed::run
                                                                  : options::parsed::usage_error;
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

// The options: help, version and usage errors end the run here, with the
// status they give.
std::optional<int> settle_options(int argc, char** argv, sample_options& o) {
  const char* name = argc > 0 && argv[0] != nullptr ? argv[0] : "jitter-sample";
  return options::answer(read_options(argc, argv, o), "jitter-sample", name, option_table,
                         print_usage);
}

// What the harvest gave, for the report.
struct tally {
  std::uint64_t bytes = 0;                    // harvested, eight ticks each
  std::array<std::uint64_t, 8> ones_at{};     // ones by bit position
  double start = 0, first_byte = 0, end = 0;  // monotonic, in us
};

// Harvests the bytes that `o` asks for, writes them (or their ticks, one a
// byte) to standard output in chunks, and with --turns the trace.  Throws
// std::runtime_error when either cannot be written.
tally harvest_and_write(const sample_options& o) {
  if (o.period_us != 0) entropy::fix_period(static_cast<unsigned>(o.period_us));
  tally t;
  t.bytes = o.ticks ? (o.count + 7) / 8 : o.count;
  std::vector<entropy::recorded_tick> trace;
  if (o.turns != nullptr) {
    // Room for every bit, the start-up test and a fair share of empty ticks.
    trace.resize(static_cast<std::size_t>(std::min<std::uint64_t>(32 * t.bytes + 65536, 1u << 22)));
    entropy::record_ticks(trace.data(), static_cast<std::uint32_t>(trace.size()));
  }
  t.start = monotonic_us();
  t.first_byte = t.start;

  std::uint64_t left = o.count;  // output bytes still to write
  std::vector<unsigned char> chunk;
  chunk.reserve(4096);
  for (std::uint64_t k = 0; k < t.bytes; ++k) {
    const int byte = entropy::get_random();
    if (k == 0) t.first_byte = monotonic_us();
    for (int bit = 7; bit >= 0; --bit) {
      const int b = (byte >> bit) & 1;
      t.ones_at[bit] += b;
      if (o.ticks && left > 0 && chunk.size() < chunk.capacity()) {
        chunk.push_back(static_cast<unsigned char>(b));
        --left;
      }
    }
    if (!o.ticks) {
      chunk.push_back(static_cast<unsigned char>(byte));
      --left;
    }
    if (chunk.size() + 8 > chunk.capacity() || k + 1 == t.bytes) {
      if (!write_all(chunk.data(), chunk.size()))
        throw system_failure("jitter-sample: standard output", errno);
      chunk.clear();
    }
  }
  t.end = monotonic_us();
  if (o.turns != nullptr) {
    entropy::record_ticks(nullptr, 0);
    if (!write_turns(o.turns, trace.data(), entropy::ticks_recorded()))
      throw system_failure(o.turns, errno);
    if (entropy::ticks_not_recorded() > 0)
      std::fprintf(stderr, "turns: the last %u ticks did not fit in the trace\n",
                   entropy::ticks_not_recorded());
  }
  return t;
}

// What a user needs to judge the source, on standard error.
void report(const sample_options& o, const tally& t) {
  const entropy::jitter_status s = entropy::status();
  std::uint64_t ones = 0;
  for (std::uint64_t n : t.ones_at) ones += n;
  const std::uint64_t samples = 8 * t.bytes;
  std::fprintf(stderr, "tick period: %u us%s\n", s.period_us, o.period_us ? " (fixed)" : "");
  const unsigned long long empty = s.empty_ticks, all = s.ticks + s.empty_ticks;
  std::fprintf(stderr, "ticks that found no turn: %llu of %llu\n", empty, all);
  std::fprintf(stderr, "min-entropy (most common value): %.4f bits per tick over %llu ticks\n",
               most_common_value_entropy(ones, samples), static_cast<unsigned long long>(samples));
  std::fprintf(stderr, "share of ones by tick, first after arming (bit 7) to last (bit 0):");
  for (int bit = 7; bit >= 0; --bit)
    std::fprintf(stderr, " %.4f",
                 static_cast<double>(t.ones_at[bit]) / static_cast<double>(t.bytes));
  std::fprintf(stderr, "\nfirst byte after: %.1f ms\n", (t.first_byte - t.start) / 1e3);
  if (t.bytes > 1)
    std::fprintf(stderr, "each further byte: %.2f us\n",
                 (t.end - t.first_byte) / static_cast<double>(t.bytes - 1));
}

int run(int argc, char** argv) {
  sample_options o;
  if (const auto status = settle_options(argc, argv, o)) return *status;
  report(o, harvest_and_write(o));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return tool::run([&] { return run(argc, argv); });
}
