// The count of a session's open connections, and when what they took should go back to
// the system: once they have all gone, and also once most of a crowd has gone while a few
// stay open, since a single phone on a slow link may keep one open for as long as it likes.
#pragma once

#include <cstdint>
#include <mutex>

namespace korvelund {

class OpenCount {
public:
    void opened();

    // True when freed memory should go back now: no connection is open, or the count has
    // fallen to a quarter of its peak since the last time this said so.
    bool closed();

private:
    std::mutex lock_;
    std::uint64_t open_ = 0;
    std::uint64_t peak_ = 0;  // since memory last went back
};

}  // namespace korvelund
