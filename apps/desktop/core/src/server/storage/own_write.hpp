// Every change the receiver makes to a stored file, in one order: the bracket of sole
// writes begun, the stamp before, the running digest told where the change starts, the
// change (which marks the file's time itself), the stamp after, the bracket ended, and the
// running digest told what all that found. Kept in one place so that no writer can leave
// a step out: a change outside it would let another program's write pass for the
// receiver's. Runs on the blocking pool, in the upload id's turn.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "server/storage/stored_file.hpp"

namespace korvelund {

class RunningDigest;

class OwnWrite {
public:
    // Begins the bracket and takes the stamp before any change.
    OwnWrite(StoredFile& file, RunningDigest& digest);
    OwnWrite(const OwnWrite&) = delete;
    OwnWrite& operator=(const OwnWrite&) = delete;
    // Left without `finish` (a failed change, or nothing to change): the bracket ends, and
    // a running digest that a change has passed starts over.
    ~OwnWrite();

    // The file as it was when the bracket began; none when it could not be read, and then
    // nothing may be changed.
    const std::optional<FileStamp>& before() const { return before_; }

    // The changes, any number of them, between the stamps.
    bool write_at(std::uint64_t offset, std::span<const std::span<const std::uint8_t>> pieces);
    bool set_length(std::uint64_t length);

    // After the last change: takes the stamp after, ends the bracket and tells the running
    // digest whether it may go on from that stamp (judge_own_write).
    void finish();

private:
    bool changing(std::uint64_t at);

    StoredFile& file_;
    RunningDigest& digest_;
    SoleWrites sole_;  // begun before the stamp is taken, in the order of the members
    std::optional<FileStamp> before_;
    bool changed_ = false;
    bool ended_ = false;
};

}  // namespace korvelund
