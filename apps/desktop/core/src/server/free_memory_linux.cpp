#include "server/free_memory.hpp"

#include <malloc.h>

namespace korvelund {

void return_free_memory_to_system() {
    // Every arena, not only the main one: each worker thread allocates from its own.
    ::malloc_trim(0);
}

}  // namespace korvelund
