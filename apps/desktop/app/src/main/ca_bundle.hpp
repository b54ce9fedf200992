// The public web root certificates the banner client trusts, compiled in at build time so
// the system's own store is never consulted.
#pragma once

#include <cstdint>
#include <span>

namespace korvelund {

// PEM text of every root, one after another (no terminating zero).
std::span<const std::uint8_t> built_in_root_certificates();

}  // namespace korvelund
