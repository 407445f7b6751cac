/*
 * Counts the CPUs in the affinity mask, with 1 as the answer when the query fails.
 */
#include "platform/processors.hpp"

#include <sched.h>

namespace tolo {

std::size_t usable_processors() {
  cpu_set_t cpus;
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) return 1;
  const int count = CPU_COUNT(&cpus);
  return count > 0 ? static_cast<std::size_t>(count) : 1;
}

}  // namespace tolo
