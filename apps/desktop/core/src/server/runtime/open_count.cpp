#include "server/runtime/open_count.hpp"

#include <algorithm>

namespace korvelund {

void OpenCount::opened() {
    std::lock_guard lock(lock_);
    ++open_;
    peak_ = std::max(peak_, open_);
}

bool OpenCount::closed() {
    std::lock_guard lock(lock_);
    if (open_ > 0) --open_;
    // A quarter: a crowd leaving asks a few times on its way down (the runtime keeps the
    // returns at most once a second), a phone's chunks coming and going beside a few
    // open connections do not.
    if (open_ > peak_ / 4) return false;
    peak_ = open_;
    return true;
}

}  // namespace korvelund
