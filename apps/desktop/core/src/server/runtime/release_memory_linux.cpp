#include "server/runtime/release_memory.hpp"

#include <malloc.h>

namespace korvelund {

// glibc keeps freed memory in its arenas, one per thread that allocated, and gives back
// only what lies at the very top of each; trimming also releases the whole free pages
// in between, in every arena.
void release_freed_memory() { malloc_trim(0); }

}  // namespace korvelund
