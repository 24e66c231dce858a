// How many threads the audit starts unless told.
#pragma once

namespace keyaudit {

// The processors this process may run on (its affinity mask, as nproc
// counts them: taskset or a container's cpuset narrow it), at least 1.
unsigned usable_processors();

}  // namespace keyaudit
