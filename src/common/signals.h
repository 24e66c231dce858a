// What signals do in every tool, set one way with the system's answer
// checked, and the one policy for the signals that end a process.
#pragma once

#include <signal.h>

#include <cerrno>
#include <cstddef>
#include <iterator>

#include "common/failure.h"

namespace signals {

// Makes `action` (a handler, SIG_IGN or SIG_DFL) what `sig` does, with
// every signal blocked while the handler runs when `hold_all` is set and
// none besides `sig` otherwise; what it did before goes to `previous` when
// that is given.  False, with errno set, when the system refuses, which
// it does only for a signal or an action that cannot be: ordinary code
// throws then (install), and a signal handler, which has nowhere to
// report, goes on.
[[nodiscard]] inline bool set_action(int sig, void (*action)(int), bool hold_all = false,
                                     struct sigaction* previous = nullptr) {
  struct sigaction act {};
  act.sa_handler = action;
  if (hold_all)
    sigfillset(&act.sa_mask);
  else
    sigemptyset(&act.sa_mask);
  return sigaction(sig, &act, previous) == 0;
}

// set_action that throws std::runtime_error "sigaction: <the system's error>".
inline void install(int sig, void (*action)(int), bool hold_all = false,
                    struct sigaction* previous = nullptr) {
  if (!set_action(sig, action, hold_all, previous)) throw system_failure("sigaction", errno);
}

// Puts back what set_action or install saved in `previous`.  Nothing the
// system once took can be refused now.
[[nodiscard]] inline bool restore(int sig, const struct sigaction& previous) {
  return sigaction(sig, &previous, nullptr) == 0;
}

// What `sig` does now; throws as install does.
inline struct sigaction current_action(int sig) {
  struct sigaction now {};
  if (sigaction(sig, nullptr, &now) != 0) throw system_failure("sigaction", errno);
  return now;
}

// Every signal that a user or the system sends to end a process, whose
// default action ends it.  SIGALRM is among them: a stray alarm must not
// leave a terminal without echo.  SIGXFSZ is not: the tools that write
// files ignore it from the start (ignore_file_size_signal), so that a size
// limit is a write error they report.
inline constexpr int ending[] = {SIGHUP,  SIGINT,  SIGQUIT,   SIGTERM, SIGUSR1,
                                 SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU};

// The policy: while a `cleanup_on_ending` lives, each ending signal whose
// action is still the default first runs `cleanup`, then ends the process
// as it would have.  A signal found ignored or handled was chosen by who
// started us (nohup, a shell, a preloaded library) and stays so.  The
// handler runs with every signal blocked, so that two signals never run
// the cleanup at once.  One lives at a time; `cleanup` must be safe in a
// signal handler.
class cleanup_on_ending {
 public:
  explicit cleanup_on_ending(void (*cleanup)()) {
    active_cleanup() = cleanup;
    try {
      for (; taken_ < std::size(ending); ++taken_) {
        const int sig = ending[taken_];
        if (current_action(sig).sa_handler != SIG_DFL) continue;
        install(sig, clean_up_and_end, true, &previous_[taken_]);
        mine_[taken_] = true;
      }
    } catch (...) {
      give_back();
      throw;
    }
  }
  ~cleanup_on_ending() { give_back(); }
  cleanup_on_ending(const cleanup_on_ending&) = delete;
  cleanup_on_ending& operator=(const cleanup_on_ending&) = delete;

 private:
  static void (*volatile& active_cleanup())() {
    static void (*volatile cleanup)() = nullptr;
    return cleanup;
  }
  static void clean_up_and_end(int sig) {
    if (void (*cleanup)() = active_cleanup()) cleanup();
    // A handler has nowhere to report a failure, and the default action
    // of a signal is never refused.  The signal stays blocked until the
    // handler returns, and then ends the process.
    (void)set_action(sig, SIG_DFL);
    raise(sig);
  }
  void give_back() {
    for (std::size_t k = 0; k < taken_; ++k)
      if (mine_[k]) (void)restore(ending[k], previous_[k]);
    taken_ = 0;
    active_cleanup() = nullptr;
  }
  struct sigaction previous_[std::size(ending)]{};
  bool mine_[std::size(ending)] = {};
  std::size_t taken_ = 0;
};

// Holds every ending signal back while it lives, so that a step that must
// not be cut in two ends before the signal is seen.
class ending_held {
 public:
  ending_held() {
    sigset_t held;
    sigemptyset(&held);
    for (int sig : ending) sigaddset(&held, sig);
    sigprocmask(SIG_BLOCK, &held, &before_);
  }
  ~ending_held() { sigprocmask(SIG_SETMASK, &before_, nullptr); }
  ending_held(const ending_held&) = delete;
  ending_held& operator=(const ending_held&) = delete;

 private:
  sigset_t before_;
};

// For a tool that writes files, at its start: a file size limit then fails
// the write with EFBIG, which is reported and cleaned up like any other
// write error, instead of killing the run with the files half made.  Left
// as it is when it was not the default.
inline void ignore_file_size_signal() {
  if (current_action(SIGXFSZ).sa_handler == SIG_DFL) install(SIGXFSZ, SIG_IGN);
}

}  // namespace signals
