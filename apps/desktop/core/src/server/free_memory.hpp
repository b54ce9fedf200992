// Handing memory that the allocator holds free back to the system. The allocator keeps
// what a crowd of connections freed for its next requests, and with pieces still in use
// scattered through it, it cannot shrink its heap on its own.
// Platform bodies: free_memory_linux.cpp, free_memory_windows.cpp.
#pragma once

namespace korvelund {

// Best effort, and it may take a while for a large heap: call it off the worker lanes.
void return_free_memory_to_system();

}  // namespace korvelund
