#include "server/runtime/release_memory.hpp"

#include <malloc.h>

namespace korvelund {

// The C runtime's heap decommits its unused pages when asked to shrink.
void release_freed_memory() { _heapmin(); }

}  // namespace korvelund
