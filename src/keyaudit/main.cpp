// rsa-keyaudit: the public keys in files and directories checked together,
// for primes shared between keys by batch GCD and for each key's own
// weaknesses; a report on standard output, status 1 when anything is found
// and 2 when some of what was named could not be read.
#include <getopt.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "common/options.h"
#include "common/tool_main.h"
#include "keyaudit/checks.h"
#include "keyaudit/key_forms.h"
#include "keyaudit/processors.h"
#include "keyaudit/report.h"
#include "keyaudit/shards.h"
#include "keyaudit/sources.h"

namespace {

// One step of an audit cut into separate processes (shards.h).
struct shard_step {
  enum { none, split, product, reduce, merge } mode = none;
  std::size_t index = 0;  // the slice or the group
  std::size_t slices = 1;
  std::string output;
};

struct audit_settings {
  bool json = false;
  std::size_t max_bits = 16384;
  keyaudit::audit_options audit;
  std::vector<std::string> paths;
  shard_step step;
};

enum {
  min_bits_option = 256,
  max_bits_option,
  groups_option,
  threads_option,
  blocklist_option,
  known_primes_option,
  split_option,
  product_option,
  reduce_option,
  merge_option,
};

const std::vector<options::entry> option_table = {
    {"json", 'j', nullptr, "print one JSON object per line", 'j'},
    {"min-bits", 0, "BITS", "report moduli shorter than BITS (default 2048)", min_bits_option},
    {"max-bits", 0, "BITS", "skip moduli longer than BITS, untested (default 16384)",
     max_bits_option},
    {"groups", 0, "K", "split the batch GCD into K groups (default 1)", groups_option},
    {"threads", 0, "N", "use N threads (default: one per processor it may use)", threads_option},
    {"blocklist", 0, "FILE", "report moduli listed in FILE (hex, or SHA-256 digests)",
     blocklist_option},
    {"known-primes", 0, "FILE", "report moduli that a prime listed in FILE (hex) divides",
     known_primes_option},
    {"split", 0, "I/S", "write slice I (from 0) of S of the PATHs, by group, to --output",
     split_option},
    {"product", 0, "G", "write group G's product from the split FILEs to --output", product_option},
    {"reduce", 0, "G", "write group G's reduction from the split and product FILEs to --output",
     reduce_option},
    {"merge", 0, nullptr, "print the report from the split FILEs and the reductions", merge_option},
    {"output", 'o', "FILE", "where --split, --product or --reduce writes", 'o'},
    {"help", 'h', nullptr, "print this help and exit", 'h'},
    {"version", 'V', nullptr, "print the version and exit", 'V'},
};

void print_usage(std::FILE* out, const char* name) {
  std::fprintf(out,
               "Usage: %s [--json] [--min-bits BITS] [--max-bits BITS] [--groups K] [--threads N]\n"
               "\t[--blocklist FILE] [--known-primes FILE] PATH...\n"
               "\tchecks the RSA public keys in PATHs (files, directories, - for standard input)\n"
               "\tfor shared primes, duplicates and weak keys\n"
               "   or: %s --split I/S --groups K [--max-bits BITS] --output FILE PATH...\n"
               "   or: %s --product G --output FILE SPLIT...\n"
               "   or: %s --reduce G [--min-bits BITS] [--blocklist FILE] [--known-primes FILE]\n"
               "\t--output FILE SPLIT... PRODUCT...\n"
               "   or: %s --merge [--json] SPLIT... REDUCTION...\n"
               "\tthe audit in steps, each a process of its own, files in and files out\n",
               name, name, name, name, name);
}

// A count from 1 to `most`.
std::optional<std::size_t> read_count(const char* text, std::size_t most) {
  return options::read_decimal(text, 1, most);
}

// A shard step's option: its mode, slice or group, or its output; false
// after saying what is wrong.
bool read_step(int option_code, const char* text, shard_step& step) {
  if (option_code == 'o') {
    step.output = text;
    return true;
  }
  if (step.mode != shard_step::none) {
    std::fprintf(stderr, "rsa-keyaudit: one of --split, --product, --reduce and --merge at most\n");
    return false;
  }
  if (option_code == merge_option) {
    step.mode = shard_step::merge;
    return true;
  }
  if (option_code == split_option) {
    const char* slash = std::strchr(text, '/');
    const std::string slice = slash ? std::string(text, slash) : std::string();
    const auto slices = slash ? options::read_decimal(slash + 1, 1, 1 << 20) : std::nullopt;
    const auto index = slices ? options::read_decimal(slice.c_str(), 0, *slices - 1) : std::nullopt;
    if (!index) {
      std::fprintf(stderr, "rsa-keyaudit: --split takes I/S, a slice from 0 to S-1, not \"%s\"\n",
                   text);
      return false;
    }
    step = {shard_step::split, *index, *slices, step.output};
    return true;
  }
  const auto group = options::read_decimal(text, 0, (1 << 16) - 1);
  if (!group) {
    std::fprintf(stderr, "rsa-keyaudit: --%s takes a group from 0, not \"%s\"\n",
                 option_code == product_option ? "product" : "reduce", text);
    return false;
  }
  step.mode = option_code == product_option ? shard_step::product : shard_step::reduce;
  step.index = *group;
  return true;
}

options::parsed read_options(int argc, char** argv, audit_settings& s) {
  const std::string shorts = options::short_options(option_table);
  const std::vector<option> longs = options::long_options(option_table);
  const auto count = [](const char* option_name, std::size_t most, auto& into) {
    const auto n = read_count(optarg, most);
    if (!n) {
      std::fprintf(stderr, "rsa-keyaudit: --%s takes a number from 1 to %zu, not \"%s\"\n",
                   option_name, most, optarg);
      return false;
    }
    into = static_cast<std::remove_reference_t<decltype(into)>>(*n);
    return true;
  };
  for (;;) {
    const int c = getopt_long(argc, argv, shorts.c_str(), longs.data(), nullptr);
    if (c == -1) break;
    switch (c) {
      case 'j':
        s.json = true;
        break;
      case min_bits_option:
        if (!count("min-bits", 1 << 20, s.audit.min_bits)) return options::parsed::usage_error;
        break;
      case max_bits_option:
        if (!count("max-bits", 1 << 20, s.max_bits)) return options::parsed::usage_error;
        break;
      case groups_option:
        if (!count("groups", 1 << 16, s.audit.batch.groups)) return options::parsed::usage_error;
        break;
      case threads_option:
        if (!count("threads", 4096, s.audit.batch.threads)) return options::parsed::usage_error;
        break;
      case blocklist_option:
        s.audit.blocked = keyaudit::read_blocklist(optarg);
        break;
      case known_primes_option:
        s.audit.known_primes = keyaudit::read_known_primes(optarg);
        break;
      case split_option:
      case product_option:
      case reduce_option:
      case merge_option:
      case 'o':
        if (!read_step(c, optarg, s.step)) return options::parsed::usage_error;
        break;
      case 'h':
        return options::parsed::help;
      case 'V':
        return options::parsed::version;
      default:  // getopt_long has said what is wrong
        return options::parsed::usage_error;
    }
  }
  if (optind == argc) {
    std::fprintf(stderr, "rsa-keyaudit: no PATH given\n");
    return options::parsed::usage_error;
  }
  s.paths.assign(argv + optind, argv + argc);
  const bool writes = s.step.mode != shard_step::none && s.step.mode != shard_step::merge;
  if (writes != !s.step.output.empty()) {
    std::fprintf(stderr, writes
                             ? "rsa-keyaudit: --output FILE is needed for this step\n"
                             : "rsa-keyaudit: --output goes with --split, --product or --reduce\n");
    return options::parsed::usage_error;
  }
  return options::parsed::run;
}

// One step of a sharded audit; a merge's status is the single run's.
int run_step(const audit_settings& s) {
  keyaudit::shard_options o;
  o.groups = s.audit.batch.groups;
  o.max_bits = s.max_bits;
  o.audit = s.audit;
  o.json = s.json;
  const shard_step& step = s.step;
  switch (step.mode) {
    case shard_step::split:
      keyaudit::run_split(s.paths, step.index, step.slices, o, step.output);
      return 0;
    case shard_step::product:
      keyaudit::run_product(s.paths, step.index, o, step.output);
      return 0;
    case shard_step::reduce:
      keyaudit::run_reduce(s.paths, step.index, o, step.output);
      return 0;
    case shard_step::merge:
    case shard_step::none:
      break;
  }
  const int status = keyaudit::run_merge(s.paths, o, stdout);
  if (std::fflush(stdout) != 0)
    throw std::runtime_error("rsa-keyaudit: standard output: " + std::string(std::strerror(errno)));
  return status;
}

// One line on standard error, redrawn in place, when that is a terminal
// and the run has taken more than a second, "keys read: N" and then how far
// the checks and the trees are, side by side as they run; gone before the
// report.  The checks and the batch GCD report from threads of their own.
class progress_line {
 public:
  progress_line() : on_(::isatty(STDERR_FILENO) == 1), start_(clock::now()) {}
  progress_line(const progress_line&) = delete;
  progress_line& operator=(const progress_line&) = delete;
  ~progress_line() { clear(); }

  // Records how far `stage` is (a count when `total` is 0) and redraws the
  // line with every stage seen so far, at most five times a second.
  void show(const char* stage, std::size_t done, std::size_t total) {
    if (!on_) return;
    const std::lock_guard<std::mutex> hold(lock_);
    auto it = std::find_if(stages_.begin(), stages_.end(),
                           [&](const stage_state& s) { return std::strcmp(s.name, stage) == 0; });
    if (it == stages_.end()) it = stages_.insert(stages_.end(), {stage, 0, 0});
    it->done = std::min(done, total == 0 ? done : total);
    it->total = total;
    const auto now = clock::now();
    if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(200))
      return;
    last_ = now;
    std::fputs("\r", stderr);
    for (std::size_t i = 0; i < stages_.size(); ++i) {
      const stage_state& s = stages_[i];
      std::fprintf(stderr, "%s%s: %zu", i == 0 ? "" : "; ", s.name, s.done);
      if (s.total != 0) std::fprintf(stderr, "/%zu", s.total);
    }
    std::fputs("\033[K", stderr);
    shown_ = true;
  }
  void clear() {
    const std::lock_guard<std::mutex> hold(lock_);
    if (shown_) std::fputs("\r\033[K", stderr);
    shown_ = false;
  }

 private:
  using clock = std::chrono::steady_clock;
  struct stage_state {
    const char* name;
    std::size_t done;
    std::size_t total;
  };
  std::mutex lock_;
  std::vector<stage_state> stages_;
  bool on_;
  bool shown_ = false;
  clock::time_point start_;
  clock::time_point last_{};
};

// 1 when anything is found; otherwise 2 when any path or file named could
// not be read, or nothing named held a key, so that a typo in a fleet's
// path never passes for a clean fleet; 0 only when all was read and clean.
int exit_status(const keyaudit::collection& keys, const std::vector<keyaudit::finding>& found) {
  if (!found.empty()) return 1;
  return keys.unreadable != 0 || keys.all_keys() == 0 ? 2 : 0;
}

keyaudit::collection read_paths(const audit_settings& s, progress_line& progress) {
  keyaudit::collection keys;
  keys.max_bits = s.max_bits;
  for (const std::string& path : s.paths)
    keyaudit::read_argument(path, keys, [&](const keyaudit::collection& c) {
      progress.show("keys read", c.all_keys(), 0);
    });
  return keys;
}

int audit(audit_settings& s) {
  progress_line progress;
  const keyaudit::collection keys = read_paths(s, progress);
  s.audit.check_progress = [&](std::size_t done, std::size_t total) {
    progress.show("checking keys", done, total);
  };
  s.audit.batch.progress = [&](std::size_t done, std::size_t total) {
    progress.show("batch GCD steps", done, total);
  };
  const std::vector<keyaudit::finding> found = keyaudit::audit(keys, s.audit);
  progress.clear();
  if (keys.all_keys() == 0) std::fprintf(stderr, "rsa-keyaudit: no key found in the paths given\n");
  const std::vector<keyaudit::note> notes = keyaudit::notes_of(keys);
  if (s.json)
    keyaudit::print_json(stdout, keys, found, notes);
  else
    keyaudit::print_report(stdout, keys, found, notes);
  if (std::fflush(stdout) != 0)
    throw std::runtime_error("rsa-keyaudit: standard output: " + std::string(std::strerror(errno)));
  return exit_status(keys, found);
}

int run(int argc, char** argv) {
  const char* name = argc > 0 && argv[0] != nullptr ? argv[0] : "rsa-keyaudit";
  audit_settings s;
  s.audit.batch.threads = keyaudit::usable_processors();
  if (const auto status = options::answer(
          read_options(argc, argv, s), "rsa-keyaudit", name, option_table, print_usage,
          "Exit status: 1 when anything is found; otherwise 2 when a path or file could not\n"
          "be read or no key was found; 0 when all was read and nothing found; 255 on a\n"
          "usage error."))
    return *status;
  if (s.step.mode != shard_step::none) return run_step(s);
  return audit(s);
}

}  // namespace

int main(int argc, char** argv) {
  return tool::run([&] { return run(argc, argv); });
}
