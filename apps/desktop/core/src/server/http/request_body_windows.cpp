/*
 * Reserves and commits body blocks with VirtualAlloc; VirtualFree releases the whole reservation
 * and ignores the size.
 */
#include "server/http/request_body.hpp"

#include <windows.h>

namespace korvelund {

void* map_body_block(std::size_t bytes) {
    return ::VirtualAlloc(nullptr, bytes, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
}

void unmap_body_block(void* block, std::size_t) noexcept { ::VirtualFree(block, 0, MEM_RELEASE); }

}  // namespace korvelund
