#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <optional>
#include <string>

#include "common/signals.h"

namespace {

// The write end of the pipe the cleanup below reports on.
int report_fd = -1;

// Reports the first signal that is not blocked while it runs, or 0 when
// every signal that can be blocked is.
void report_unblocked() {
  sigset_t now, all;
  sigemptyset(&now);
  sigfillset(&all);
  (void)sigprocmask(SIG_BLOCK, nullptr, &now);
  int unblocked = 0;
  for (int sig = 1; sig < NSIG && unblocked == 0; ++sig)
    if (sig != SIGKILL && sig != SIGSTOP && sigismember(&all, sig) == 1 &&
        sigismember(&now, sig) != 1)
      unblocked = sig;
  (void)!write(report_fd, &unblocked, sizeof unblocked);
}

// The cleanup runs with every signal blocked, so that no second signal
// cuts it short or runs it twice at once; then the signal ends the process
// as it would have.  Each ending signal, in a child of its own.
TEST(CleanupOnEnding, RunsTheCleanupWithEverySignalBlockedThenEndsAsTheSignalWould) {
  for (const int sig : signals::ending) {
    SCOPED_TRACE(strsignal(sig));
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ends[0]);
      report_fd = ends[1];
      const struct rlimit no_core { 0, 0 };
      (void)setrlimit(RLIMIT_CORE, &no_core);
      // As a tool starts: other tests of this process leave signals ignored,
      // which the policy would keep so.
      for (const int other : signals::ending) std::signal(other, SIG_DFL);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      const signals::cleanup_on_ending cleanup(report_unblocked);
      raise(sig);
      _exit(1);
    }
    close(ends[1]);
    int unblocked = -1;
    EXPECT_EQ(read(ends[0], &unblocked, sizeof unblocked), static_cast<ssize_t>(sizeof unblocked));
    close(ends[0]);
    EXPECT_EQ(unblocked, 0) << "not blocked in the cleanup: " << strsignal(unblocked);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
  }
}

// Each cleanup of the two below says which it is.
void report_outer() { (void)!write(report_fd, "outer ", 6); }
void report_inner() { (void)!write(report_fd, "inner ", 6); }

// Two alive at once, as a file set's while the terminal's echo is off:
// every live one's cleanup runs, the newest first, whichever goes first,
// and none once both are gone, the signal then ending the process with no
// handler of ours left.
TEST(CleanupOnEnding, EveryLiveCleanupRunsNewestFirstWhenTwoAreNested) {
  const struct {
    const char* what;
    bool outer_goes, inner_goes;
    const char* ran;
  } rows[] = {
      {"both alive", false, false, "inner outer "},
      {"the inner one gone", false, true, "outer "},
      {"the outer one gone first", true, false, "inner "},
      {"both gone", true, true, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    int ends[2];
    ASSERT_EQ(pipe(ends), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(ends[0]);
      report_fd = ends[1];
      const struct rlimit no_core { 0, 0 };
      (void)setrlimit(RLIMIT_CORE, &no_core);
      for (const int other : signals::ending) std::signal(other, SIG_DFL);
      std::optional<signals::cleanup_on_ending> outer(std::in_place, report_outer);
      std::optional<signals::cleanup_on_ending> inner(std::in_place, report_inner);
      if (row.outer_goes) outer.reset();
      if (row.inner_goes) inner.reset();
      raise(SIGTERM);
      _exit(1);
    }
    close(ends[1]);
    std::string ran;
    char got[64];
    for (ssize_t n; (n = read(ends[0], got, sizeof got)) > 0;) ran.append(got, n);
    close(ends[0]);
    EXPECT_EQ(ran, row.ran);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  }
}

}  // namespace
