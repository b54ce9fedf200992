/*
 * Counts the processors in the process's affinity mask, or the hardware count when that cannot be
 * read.
 */
#include "server/runtime/processors.hpp"

#include <thread>

#include <sched.h>

namespace korvelund {

std::size_t usable_processor_count() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
    return std::thread::hardware_concurrency();
}

}  // namespace korvelund
