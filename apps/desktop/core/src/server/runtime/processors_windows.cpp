#include "server/runtime/processors.hpp"

#include <bit>
#include <thread>

#include <windows.h>

namespace korvelund {

std::size_t usable_processor_count() {
    // The mask covers the process's processor group, at most 64 processors.
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) != 0 && process_mask != 0) {
        return static_cast<std::size_t>(std::popcount(static_cast<unsigned long long>(process_mask)));
    }
    return std::thread::hardware_concurrency();
}

}  // namespace korvelund
