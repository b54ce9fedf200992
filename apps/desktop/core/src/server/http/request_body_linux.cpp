/*
 * Maps body blocks as private anonymous memory, resident only once written.
 */
#include "server/http/request_body.hpp"

#include <sys/mman.h>

namespace korvelund {

void* map_body_block(std::size_t bytes) {
    void* block = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // MAP_FAILED becomes nullptr, the failure value callers check.
    return block == MAP_FAILED ? nullptr : block;
}

void unmap_body_block(void* block, std::size_t bytes) noexcept { ::munmap(block, bytes); }

}  // namespace korvelund
