#include "keyaudit/processors.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <thread>

namespace keyaudit {
namespace {

struct cpu_set_deleter {
  void operator()(cpu_set_t* set) const { CPU_FREE(set); }
};

}  // namespace

unsigned usable_processors() {
  // A mask as large as the kernel's, doubled until sched_getaffinity takes it.
  for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
    const std::unique_ptr<cpu_set_t, cpu_set_deleter> set(CPU_ALLOC(cpus));
    if (!set) break;
    const std::size_t size = CPU_ALLOC_SIZE(cpus);
    CPU_ZERO_S(size, set.get());
    if (::sched_getaffinity(0, size, set.get()) == 0)
      return static_cast<unsigned>(std::max(1, CPU_COUNT_S(size, set.get())));
    if (errno != EINVAL) break;
  }
  // No mask to be had: every processor of the machine.
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace keyaudit
