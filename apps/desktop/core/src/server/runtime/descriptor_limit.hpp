// The process's limit on open descriptors, raised once at start, as servers do: a desktop's
// default soft limit (often 1024) is reached by about a thousand idle connections.
// Platform bodies: descriptor_limit_linux.cpp, descriptor_limit_windows.cpp.
#pragma once

namespace korvelund {

// Raises the soft limit to the hard one. Best effort: a failure leaves the limit as it was.
void raise_descriptor_limit();

}  // namespace korvelund
