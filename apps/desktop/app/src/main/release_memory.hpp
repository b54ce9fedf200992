// Handing memory that the process has freed back to the system, so that a burst of work
// (a banner download) does not leave the program's resident size raised for good.
#pragma once

namespace korvelund {

// Returns the allocator's free pages to the operating system; best effort, never fails.
void release_freed_memory();

}  // namespace korvelund
