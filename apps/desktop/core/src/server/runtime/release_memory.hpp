// Handing memory that the process has freed back to the system, so that a burst of work
// (a banner download, a crowd of connections) does not leave the program's resident size
// raised for good. Platform bodies: release_memory_linux.cpp, release_memory_windows.cpp.
#pragma once

namespace korvelund {

// Returns the allocator's free pages to the operating system; best effort, never fails.
// It walks the whole heap, which takes a while when the heap is large: not on a lane.
void release_freed_memory();

}  // namespace korvelund
