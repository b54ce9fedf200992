// How many processors this process may run on, for sizing the runtime's thread pools.
#pragma once

#include <cstddef>

namespace korvelund {

// The processors in the process's affinity set; the machine's count when that cannot be
// read. Platform body: processors_linux.cpp, processors_windows.cpp.
std::size_t usable_processor_count();

}  // namespace korvelund
