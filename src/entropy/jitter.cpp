#include "entropy/jitter.h"

#include <signal.h>
#include <sys/time.h>
#include <time.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include "entropy/jitter_source.h"

namespace entropy {

std::atomic<std::uint32_t> i{0};
std::atomic<std::uint32_t> counter{0};
std::atomic<std::uint32_t> value{0};

namespace {

static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free,
              "a signal handler may only share lock-free state");

constexpr auto relaxed = std::memory_order_relaxed;

// A tick must come within this long, or the timer is taken to be silent.
constexpr long silence_limit_ms = 1000;
// The loop looks at the clock once in this many turns (well under 1 ms).
constexpr std::uint32_t clock_check_mask = (1u << 18) - 1;

// Shared with the handler, besides i, counter and value.
std::atomic<std::uint32_t> empty{0};        // ticks of this call that found no turn
std::atomic<std::uint32_t> empty_limit{0};  // more than this abandons the call
std::atomic<std::uint32_t> arrivals{0};     // every tick, to notice a silent timer
std::atomic<bool> abandoned{false};
std::atomic<bool> started{false};

// The recording of jitter-sample's traces; the handler only writes a tick
// while the buffer is set and has room.
std::atomic<recorded_tick*> record_buffer{nullptr};
std::atomic<std::uint32_t> record_capacity{0};
std::atomic<std::uint32_t> record_length{0};
std::atomic<std::uint32_t> record_dropped{0};
std::atomic<std::uint32_t> harvest_period{0};

// Writes one handled tick into the trace, when one is being recorded.
void record(std::uint32_t turns) {
  recorded_tick* const buffer = record_buffer.load(relaxed);
  if (buffer == nullptr) return;
  const std::uint32_t n = record_length.load(relaxed);
  if (n < record_capacity.load(relaxed)) {
    buffer[n] = {harvest_period.load(relaxed), turns};
    record_length.store(n + 1, relaxed);
  } else {
    record_dropped.store(record_dropped.load(relaxed) + 1, relaxed);
  }
}

void ignore_alarm() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  sigaction(SIGALRM, &ignore, nullptr);
}

void handler(int) {
  const int saved_errno = errno;
  arrivals.store(arrivals.load(relaxed) + 1, relaxed);
  const tick_state before{counter.load(relaxed), value.load(relaxed), empty.load(relaxed),
                          started.load(relaxed), abandoned.load(relaxed)};
  const std::uint32_t turns = i.load(relaxed);
  const tick_outcome out = after_tick(before, turns, empty_limit.load(relaxed));
  if (before.started && !before.abandoned && before.counter < ticks_per_byte) record(turns);
  if (out.turns_taken) i.store(0, relaxed);
  value.store(out.state.value, relaxed);
  empty.store(out.state.empty, relaxed);
  started.store(out.state.started, relaxed);
  counter.store(out.state.counter, relaxed);
  if (out.state.abandoned && !before.abandoned) {
    // The loop may never get a turn again, so the storm is ended from here.
    abandoned.store(true, relaxed);
    ignore_alarm();
  }
  errno = saved_errno;
}

long monotonic_ms() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// Counts turns until eight ticks are harvested or the handler gives up.
// False when no tick has come for the silence limit.
bool busy_loop() {
  std::uint32_t heard = arrivals.load(relaxed);
  long last_heard = monotonic_ms();
  for (std::uint32_t turn = 1; counter.load(relaxed) < ticks_per_byte && !abandoned.load(relaxed);
       ++turn) {
    // One indivisible step: were the load and the store apart, a tick
    // landing between them would have its reset of `i` overwritten, and the
    // count would run on into the next interval (it did, in about half the
    // ticks), mixing each bit with the one before.
    i.fetch_add(1, relaxed);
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
  started.store(false, relaxed);
  harvest_period.store(period_us, relaxed);

  struct sigaction tick {};
  tick.sa_handler = handler;
  sigemptyset(&tick.sa_mask);
  sigaction(SIGALRM, &tick, nullptr);

  // A caller that blocks SIGALRM would never see a tick.  Its mask needs
  // putting back only when it did block it, which saves a call per byte.
  sigset_t alarm_only, caller_mask;
  sigemptyset(&alarm_only);
  sigaddset(&alarm_only, SIGALRM);
  sigprocmask(SIG_UNBLOCK, &alarm_only, &caller_mask);
  const bool caller_blocked = sigismember(&caller_mask, SIGALRM) == 1;
  auto restore_mask = [&] {
    if (caller_blocked) sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
  };

  // The first expiry comes at once and only starts the first full interval.
  const itimerval every{{0, static_cast<suseconds_t>(period_us)}, {0, 1}};
  itimerval saved{};
  if (setitimer(ITIMER_REAL, &every, &saved) != 0) {
    const int err = errno;
    ignore_alarm();
    restore_mask();
    throw source_failure(std::strerror(err));
  }
  const bool heard = busy_loop();
  ignore_alarm();
  if (setitimer(ITIMER_REAL, &saved, nullptr) != 0) {
    // The byte is good; only the caller's timer is lost, and its ticks are ignored.
    std::fprintf(stderr, "get_random(): %s\n", std::strerror(errno));
  }
  restore_mask();
  if (!heard) throw source_failure("no timer tick for a second");
  const std::uint32_t bits = counter.load(relaxed);
  return {bits == ticks_per_byte, empty.load(relaxed), static_cast<int>(value.load(relaxed)),
          bits == ticks_per_byte ? 0 : bits};
}

jitter_source source{harvest_byte};

}  // namespace

tick_outcome after_tick(tick_state s, std::uint32_t turns, std::uint32_t empty_limit) {
  if (s.abandoned || s.counter >= ticks_per_byte) return {s, false};
  if (!s.started) {
    // The interval before this tick began with the arming, not with a tick,
    // so its count is unlike the others; it only starts the first interval.
    s.started = true;
    return {s, true};
  }
  if (turns == 0) {
    // No turn since the last tick: the bit would be a fixed 0, so it is not taken.
    if (++s.empty > empty_limit) s.abandoned = true;
    return {s, false};
  }
  s.value = (s.value << 1) | (turns & 1u);
  ++s.counter;
  return {s, true};
}

int get_random() { return source.next_byte(); }

void fix_period(unsigned period_us) { source.fix_period(period_us); }

jitter_status status() { return source.status(); }

void record_ticks(recorded_tick* ticks, std::uint32_t capacity) {
  record_buffer.store(nullptr, relaxed);
  if (ticks == nullptr) return;  // what was recorded stays readable
  record_length.store(0, relaxed);
  record_dropped.store(0, relaxed);
  record_capacity.store(capacity, relaxed);
  record_buffer.store(ticks, relaxed);
}

std::uint32_t ticks_recorded() { return record_length.load(relaxed); }

std::uint32_t ticks_not_recorded() { return record_dropped.load(relaxed); }

}  // namespace entropy
