/*
 * Asks the C runtime heap to hand its unused memory back to Windows.
 */
#include "server/free_memory.hpp"

#include <malloc.h>

namespace korvelund {

void return_free_memory_to_system() { ::_heapmin(); }

}  // namespace korvelund
