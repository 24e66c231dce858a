// What signals do in every tool, set one way with the system's answer
// checked, and the one policy for the signals that end a process.
#pragma once

#include <signal.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <iterator>
#include <stdexcept>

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

namespace live {

// More is a fault of the program, not of the run: no tool nests deeper
// than two.
inline constexpr std::size_t most_alive = 8;

// The cleanups alive, oldest first, and what the first of them took.
// Changed only while the ending signals are held; read by the handler.
struct cleanups {
  void (*volatile at[most_alive])() = {};
  volatile std::sig_atomic_t depth = 0;
  struct sigaction previous[std::size(ending)]{};
  bool mine[std::size(ending)] = {};
};
inline cleanups stack{};

}  // namespace live

// The policy: while a `cleanup_on_ending` lives, each ending signal whose
// action is still the default first runs its `cleanup`, then ends the
// process as it would have.  A signal found ignored or handled was chosen
// by who started us (nohup, a shell, a preloaded library) and stays so.
// Several may live at once (a file set's temporaries while the terminal's
// echo is off): every live one's cleanup runs, the newest first, whatever
// order they go in.  The first one to live takes the signals and the last
// one to go gives them back.  The handler runs with every signal blocked,
// so that two signals never run the cleanups at once; each `cleanup` must
// be safe in a signal handler.
class cleanup_on_ending {
 public:
  explicit cleanup_on_ending(void (*cleanup)()) {
    // The handler never sees the stack half changed.
    const ending_held held;
    if (live::stack.depth == static_cast<std::sig_atomic_t>(live::most_alive))
      throw std::logic_error("cleanup_on_ending: too many alive at once");
    if (live::stack.depth == 0) take_signals();
    index_ = static_cast<std::size_t>(live::stack.depth);
    live::stack.at[index_] = cleanup;
    live::stack.depth = live::stack.depth + 1;
  }
  ~cleanup_on_ending() {
    const ending_held held;
    live::stack.at[index_] = nullptr;
    // Only the top of the stack shrinks: one that went before a newer one
    // leaves an empty slot, taken away with the newer one.
    while (live::stack.depth > 0 && live::stack.at[live::stack.depth - 1] == nullptr)
      live::stack.depth = live::stack.depth - 1;
    if (live::stack.depth == 0) give_back();
  }
  cleanup_on_ending(const cleanup_on_ending&) = delete;
  cleanup_on_ending& operator=(const cleanup_on_ending&) = delete;

 private:
  static void clean_up_and_end(int sig) {
    for (std::sig_atomic_t k = live::stack.depth; k-- > 0;)
      if (void (*cleanup)() = live::stack.at[k]) cleanup();
    // A handler has nowhere to report a failure, and the default action
    // of a signal is never refused.  The signal stays blocked until the
    // handler returns, and then ends the process.
    (void)set_action(sig, SIG_DFL);
    raise(sig);
  }
  // Every ending signal still at its default, or none if one is refused.
  static void take_signals() {
    try {
      for (std::size_t k = 0; k < std::size(ending); ++k) {
        live::stack.mine[k] = false;
        if (current_action(ending[k]).sa_handler != SIG_DFL) continue;
        install(ending[k], clean_up_and_end, true, &live::stack.previous[k]);
        live::stack.mine[k] = true;
      }
    } catch (...) {
      give_back();
      throw;
    }
  }
  static void give_back() {
    for (std::size_t k = 0; k < std::size(ending); ++k)
      if (live::stack.mine[k]) (void)restore(ending[k], live::stack.previous[k]);
    for (bool& mine : live::stack.mine) mine = false;
  }

  std::size_t index_ = 0;
};

// For a tool that writes files, at its start: a file size limit then fails
// the write with EFBIG, which is reported and cleaned up like any other
// write error, instead of killing the run with the files half made.  Left
// as it is when it was not the default.
inline void ignore_file_size_signal() {
  if (current_action(SIGXFSZ).sa_handler == SIG_DFL) install(SIGXFSZ, SIG_IGN);
}

}  // namespace signals
