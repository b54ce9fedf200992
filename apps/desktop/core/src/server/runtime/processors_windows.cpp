#include "server/runtime/processors.hpp"

#include <bit>
#include <thread>

#include <windows.h>

namespace korvelund {

std::size_t usable_processor_count() {
    // A mask narrower than the group's is a limit set on the process, and holds. The mask
    // covers one processor group only (at most 64 processors), and Windows 11 runs a
    // process's threads on every group, so an unlimited process counts them all.
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask) != 0 && process_mask != 0 &&
        process_mask != system_mask) {
        return static_cast<std::size_t>(std::popcount(static_cast<unsigned long long>(process_mask)));
    }
    const DWORD all = ::GetActiveProcessorCount(ALL_PROCESSOR_GROUPS);
    if (all != 0) return all;
    return std::thread::hardware_concurrency();
}

}  // namespace korvelund
