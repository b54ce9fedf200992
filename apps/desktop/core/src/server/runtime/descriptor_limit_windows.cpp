#include "server/runtime/descriptor_limit.hpp"

namespace korvelund {

// Sockets on Windows are kernel handles with no per-process soft limit to raise.
void raise_descriptor_limit() {}

}  // namespace korvelund
