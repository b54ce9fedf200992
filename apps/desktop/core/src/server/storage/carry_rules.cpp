#include "server/storage/carry_rules.hpp"

#include <algorithm>
#include <array>

namespace korvelund {

namespace {

// The types as `fstatfs` reports them (the kernel's magic numbers).
constexpr std::array<std::uint64_t, 6> local_file_systems = {
    0xEF53,      // ext2, ext3, ext4
    0x58465342,  // xfs
    0x9123683E,  // btrfs
    0xF2F52010,  // f2fs
    0x01021994,  // tmpfs
    0x858458F6,  // ramfs
};

}  // namespace

Carry judge_own_write(const OwnWriteFacts& facts) {
    // Nothing this receiver does can keep other writers out of such a file.
    if (!facts.file_system_sees_every_writer || facts.writer == SoleWriter::unavailable) return Carry::read_whole;
    // A file whose times cannot be set shows the file system's clock after each write, and
    // that clock may move only once a tick: another program's write in the same tick would
    // leave the stamp as this receiver's write left it.
    if (!facts.marked) return Carry::read_whole;
    if (facts.writer == SoleWriter::lost) return Carry::start_over;
    // Held, and still not the time that was set: the file system keeps coarser times (whole
    // seconds, or a clock that moves in steps), which another program's write can reproduce.
    if (facts.modified_after != *facts.marked) return Carry::read_whole;
    return Carry::go_on;
}

bool sees_every_writer(std::uint64_t file_system_type) {
    return std::ranges::find(local_file_systems, file_system_type) != local_file_systems.end();
}

}  // namespace korvelund
