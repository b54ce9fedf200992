#include "server/storage/own_write.hpp"

#include "server/storage/running_digest.hpp"

namespace korvelund {

// The bracket is begun before the stamp: another program's write between the two would
// otherwise pass for part of the file as the receiver found it.
OwnWrite::OwnWrite(StoredFile& file, RunningDigest& digest)
    : file_(file), digest_(digest), sole_(file), before_(file.stamp()) {}

OwnWrite::~OwnWrite() {
    if (!ended_ && changed_) digest_.after_write(std::nullopt, Carry::start_over);
}

bool OwnWrite::changing(std::uint64_t at) {
    if (!before_ || ended_) return false;
    digest_.before_write(at, *before_);
    changed_ = true;
    return true;
}

bool OwnWrite::write_at(std::uint64_t offset, std::span<const std::span<const std::uint8_t>> pieces) {
    return changing(offset) && file_.write_at(offset, pieces);
}

bool OwnWrite::set_length(std::uint64_t length) { return changing(length) && file_.set_length(length); }

void OwnWrite::finish() {
    if (ended_) return;
    const auto after = file_.stamp();
    const SoleWriter writer = sole_.end();
    ended_ = true;
    if (!changed_) return;
    const Carry carry = after ? judge_own_write({.file_system_sees_every_writer = file_.file_system_sees_every_writer(),
                                                 .writer = writer,
                                                 .marked = file_.marked(),
                                                 .modified_after = after->modified})
                              : Carry::start_over;
    digest_.after_write(after, carry);
}

}  // namespace korvelund
