#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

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

}  // namespace
