// Setting what a signal does, the one way every tool does it, with the
// system's answer checked.
#pragma once

#include <signal.h>

#include <cerrno>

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

}  // namespace signals
