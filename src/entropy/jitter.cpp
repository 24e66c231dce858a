#include "entropy/jitter.h"

#include <signal.h>
#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include "entropy/health.h"

namespace entropy {

std::atomic<std::uint32_t> i{0};
std::atomic<std::uint32_t> counter{0};
std::atomic<std::uint32_t> value{0};

namespace {

static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "a signal handler may only share lock-free state");

constexpr auto relaxed = std::memory_order_relaxed;
constexpr std::uint32_t ticks_per_byte = 8;

// Periods are tried from 1 us upward in steps of at most 1.25x.  At a period
// the platform cannot keep up with, ticks arrive back to back and the loop
// never turns; beyond a few milliseconds no machine is worth waiting for.
constexpr unsigned first_period_us = 1;
constexpr unsigned longest_period_us = 4000;
// A period is kept only while at most 1 tick in 100 finds no turn.
constexpr std::uint32_t empty_per_hundred = 1;
// The start-up test: one window of samples at the period being probed.
constexpr std::uint32_t startup_samples = proportion_window;
// Once settled, the share of empty ticks is judged over this many ticks.  At
// a true rate of 0.7% a 1024-tick window goes over 1% one time in ten,
// which would lengthen a good period within most keys; over 4096 ticks that
// happens about one time in a hundred.
constexpr std::uint32_t settled_window = 4 * startup_samples;
// Once settled, a byte whose ticks find no turn more often than they find
// one is a storm: it is abandoned and harvested afresh at a longer period.
constexpr std::uint32_t storm_empty_per_byte = ticks_per_byte;
// A tick must come within this long, or the timer is taken to be silent.
constexpr long silence_limit_ms = 1000;
// The loop looks at the clock once in this many turns (well under 1 ms).
constexpr std::uint32_t clock_check_mask = (1u << 18) - 1;

// Shared with the handler, besides i, counter and value.
std::atomic<std::uint32_t> empty{0};        // ticks of this call that found no turn
std::atomic<std::uint32_t> empty_limit{0};  // more than this abandons the call
std::atomic<std::uint32_t> arrivals{0};     // every tick, to notice a silent timer
std::atomic<bool> abandoned{false};

void ignore_alarm() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGALRM, &ignore, nullptr);
}

void handler(int) {
  const int saved_errno = errno;
  arrivals.store(arrivals.load(relaxed) + 1, relaxed);
  if (counter.load(relaxed) < ticks_per_byte && !abandoned.load(relaxed)) {
    const std::uint32_t turns = i.load(relaxed);
    if (turns != 0) {
      value.store((value.load(relaxed) << 1) | (turns & 1u), relaxed);
      counter.store(counter.load(relaxed) + 1, relaxed);
      i.store(0, relaxed);
    } else {
      // No turn since the last tick: the bit would be a fixed 0, so it is not
      // taken.  Past the limit the loop may never get a turn again, so the
      // storm is ended from here.
      const std::uint32_t n = empty.load(relaxed) + 1;
      empty.store(n, relaxed);
      if (n > empty_limit.load(relaxed)) {
        abandoned.store(true, relaxed);
        ignore_alarm();
      }
    }
  }
  errno = saved_errno;
}

long monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

std::runtime_error failure(const std::string& why) {
  return std::runtime_error("get_random(): " + why);
}

// Counts turns until eight ticks are harvested or the handler gives up.
// False when no tick has come for the silence limit.
bool busy_loop() {
  std::uint32_t heard = arrivals.load(relaxed);
  long last_heard = monotonic_ms();
  for (std::uint32_t turn = 1; counter.load(relaxed) < ticks_per_byte && !abandoned.load(relaxed);
       ++turn) {
    i.store(i.load(relaxed) + 1, relaxed);
    if ((turn & clock_check_mask) == 0) {
      const std::uint32_t now_heard = arrivals.load(relaxed);
      const long now = monotonic_ms();
      if (now_heard != heard) {
        heard = now_heard;
        last_heard = now;
      } else if (now - last_heard > silence_limit_ms) {
        return false;
      }
    }
  }
  return true;
}

struct harvest {
  bool complete;         // eight bits are in `byte`
  std::uint32_t empty;   // ticks that found no turn
  int byte;
};

// One byte from eight ticks at `period_us`, given up once more than
// `allowed_empty` ticks find no turn.  The caller's SIGALRM mask and timer are
// back in force afterwards; SIGALRM is left ignored.
harvest harvest_byte(unsigned period_us, std::uint32_t allowed_empty) {
  i.store(0, relaxed);
  counter.store(0, relaxed);
  value.store(0, relaxed);
  empty.store(0, relaxed);
  empty_limit.store(allowed_empty, relaxed);
  abandoned.store(false, relaxed);

  struct sigaction tick {};
  tick.sa_handler = handler;
  sigemptyset(&tick.sa_mask);
  sigaction(SIGALRM, &tick, nullptr);

  // A caller that blocks SIGALRM would never see a tick.
  sigset_t alarm_only, caller_mask;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  sigprocmask(SIG_UNBLOCK, &alarm_only, &caller_mask);

  const itimerval every{{0, static_cast<suseconds_t>(period_us)},
                        {0, static_cast<suseconds_t>(period_us)}};
  itimerval saved{};
  if (setitimer(ITIMER_REAL, &every, &saved) != 0) {
    const int err = errno;
    ignore_alarm();
    sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
    throw failure(std::strerror(err));
  }
  const bool heard = busy_loop();
  ignore_alarm();
  if (setitimer(ITIMER_REAL, &saved, nullptr) != 0) {
    // The byte is good; only the caller's timer is lost, and its ticks are ignored.
    std::fprintf(stderr, "get_random(): %s\n", std::strerror(errno));
  }
  sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
  if (!heard) throw failure("no timer tick for a second");
  return {counter.load(relaxed) == ticks_per_byte, empty.load(relaxed),
          static_cast<int>(value.load(relaxed))};
}

unsigned next_period(unsigned period_us) {
  const unsigned longer = period_us + period_us / 4;
  return longer > period_us ? longer : period_us + 1;
}

std::runtime_error health_failure() { return failure("timer jitter failed its health test"); }

std::runtime_error outpaced() {
  return failure("timer ticks outpace the busy loop at every period up to " +
                 std::to_string(longest_period_us) + " us");
}

// Process-wide state of the calling flow; the handler never touches it.
class jitter_source {
 public:
  int next_byte() {
    if (period_us_ == 0) settle();
    for (;;) {
      const harvest h = harvest_byte(period_us_, storm_empty_per_byte);
      count(h);
      if (!h.complete || too_many_empty()) lengthen();
      if (h.complete) {
        if (!health_.add_byte(h.byte)) throw health_failure();
        return h.byte;
      }
    }
  }

  jitter_status status() const { return {period_us_, ticks_, empty_ticks_}; }

 private:
  // Probes from the shortest period up and keeps the first at which ticks
  // leave the loop a turn and the start-up samples pass both health tests.
  void settle() {
    bool failed_health = false;
    for (unsigned p = first_period_us; p <= longest_period_us; p = next_period(p)) {
      health_tests startup;
      if (probe(p, startup, failed_health)) {
        period_us_ = p;
        window_ticks_ = window_empty_ = 0;
        health_ = startup;  // the continuous tests go on from the start-up samples
        return;
      }
    }
    if (failed_health) throw health_failure();
    throw outpaced();
  }

  // Harvests the start-up samples at `period_us`; the bytes are discarded.
  bool probe(unsigned period_us, health_tests& tests, bool& failed_health) {
    const std::uint32_t allowed = startup_samples * empty_per_hundred / 100;
    std::uint32_t empty_so_far = 0;
    for (std::uint32_t b = 0; b < startup_samples / ticks_per_byte; ++b) {
      const harvest h = harvest_byte(period_us, allowed - empty_so_far);
      count(h);
      empty_so_far += h.empty;
      if (!h.complete) return false;
      if (!tests.add_byte(h.byte)) {
        failed_health = true;
        return false;
      }
    }
    return true;
  }

  void count(const harvest& h) {
    const std::uint32_t bits = h.complete ? ticks_per_byte : 0;
    ticks_ += bits;
    empty_ticks_ += h.empty;
    window_ticks_ += bits + h.empty;
    window_empty_ += h.empty;
  }

  bool too_many_empty() {
    if (window_ticks_ < settled_window) return false;
    const bool too_many = window_empty_ * 100 > window_ticks_ * empty_per_hundred;
    window_ticks_ = window_empty_ = 0;
    return too_many;
  }

  void lengthen() {
    period_us_ = next_period(period_us_);
    window_ticks_ = window_empty_ = 0;
    if (period_us_ > longest_period_us) throw outpaced();
  }

  unsigned period_us_ = 0;
  health_tests health_;
  std::uint64_t ticks_ = 0;
  std::uint64_t empty_ticks_ = 0;
  std::uint32_t window_ticks_ = 0;
  std::uint32_t window_empty_ = 0;
};

jitter_source source;

}  // namespace

int get_random() { return source.next_byte(); }

jitter_status status() { return source.status(); }

}  // namespace entropy
