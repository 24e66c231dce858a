#include "secrets/secrets.h"

#include <gmp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "common/failure.h"

namespace secrets {
namespace {

[[noreturn]] void fail(const char* call) { throw system_failure(call, errno); }

// Runs before every dynamic initialiser of default priority.
[[gnu::constructor(101)]] void install_heap_memory() {
  mp_set_memory_functions(heap_memory::allocate, heap_memory::reallocate, heap_memory::release);
}

}  // namespace

void keep_in_process() {
  // Not dumpable: no core file, and no ptrace or /proc/<pid>/mem for other
  // processes of this user.  A zero core limit as well, because with
  // fs.suid_dumpable = 2 the kernel dumps even such a process, for root.
  if (prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0) fail("prctl(PR_SET_DUMPABLE)");
  const struct rlimit no_core { 0, 0 };
  if (setrlimit(RLIMIT_CORE, &no_core) != 0) fail("setrlimit(RLIMIT_CORE)");
}

void free_block(void* block, std::size_t) { std::free(block); }

void wipe(void* block, std::size_t size) { explicit_bzero(block, size); }

void out_of_memory() {
  // GMP cannot recover from a failed allocation, so neither can we.
  static const char message[] = "Cannot allocate memory\n";
  (void)!write(STDERR_FILENO, message, sizeof message - 1);
  std::abort();
}

}  // namespace secrets
