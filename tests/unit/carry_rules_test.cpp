// The running digest goes on past one of the receiver's writes only when nothing but that
// write can explain the stamp after it: the file system takes every write through this
// kernel, no other program could write meanwhile, and the file shows the exact time the
// receiver set. Everything else starts the hash over or leaves the file to a whole read.
#include <gtest/gtest.h>

#include "server/storage/carry_rules.hpp"

namespace korvelund {
namespace {

constexpr std::uint64_t ext4 = 0xEF53, xfs = 0x58465342, btrfs = 0x9123683E, f2fs = 0xF2F52010, tmpfs = 0x01021994,
                        ramfs = 0x858458F6, fuse = 0x65735546, overlay = 0x794C7630, nfs = 0x6969, smb2 = 0xFE534D42,
                        cifs = 0xFF534D42, ceph = 0x00C36400, plan9 = 0x01021997, unknown = 0x12345678;

TEST(CarryRules, TheDigestGoesOnOnlyFromAStampNoOtherWriteCanLeave) {
    constexpr std::int64_t set = 1'765'000'000'123'456'789;  // a time with its nanoseconds
    constexpr std::int64_t whole_second = 1'765'000'000'000'000'000;
    const struct {
        const char* what;
        std::uint64_t file_system;
        SoleWriter writer;
        std::optional<std::int64_t> marked;
        std::int64_t modified_after;
        Carry expected;
    } cases[] = {
        {"ext4, held, its own time", ext4, SoleWriter::held, set, set, Carry::go_on},
        {"xfs", xfs, SoleWriter::held, set, set, Carry::go_on},
        {"btrfs", btrfs, SoleWriter::held, set, set, Carry::go_on},
        {"f2fs", f2fs, SoleWriter::held, set, set, Carry::go_on},
        {"tmpfs", tmpfs, SoleWriter::held, set, set, Carry::go_on},
        {"ramfs, whose clock moves once a tick", ramfs, SoleWriter::held, set, set, Carry::go_on},
        {"another program had it open", ext4, SoleWriter::lost, set, set, Carry::start_over},
        {"another program wrote after the mark, lease broken", ext4, SoleWriter::lost, set, set + 1,
         Carry::start_over},
        {"a file of another owner", ext4, SoleWriter::unavailable, set, set, Carry::read_whole},
        {"times that cannot be set", ext4, SoleWriter::held, std::nullopt, set, Carry::read_whole},
        {"times that cannot be set, lost as well", tmpfs, SoleWriter::lost, std::nullopt, set, Carry::read_whole},
        {"whole-second stamps", ext4, SoleWriter::held, set, whole_second, Carry::read_whole},
        {"a stamp in steps of a microsecond", xfs, SoleWriter::held, set, set - 789, Carry::read_whole},
        {"FUSE grants the lease and still misses writers", fuse, SoleWriter::held, set, set, Carry::read_whole},
        {"overlay, written through its upper folder", overlay, SoleWriter::held, set, set, Carry::read_whole},
        {"NFS", nfs, SoleWriter::held, set, set, Carry::read_whole},
        {"SMB", smb2, SoleWriter::held, set, set, Carry::read_whole},
        {"CIFS", cifs, SoleWriter::unavailable, set, set, Carry::read_whole},
        {"Ceph", ceph, SoleWriter::held, set, set, Carry::read_whole},
        {"9p", plan9, SoleWriter::held, set, set, Carry::read_whole},
        {"a type not named", unknown, SoleWriter::held, set, set, Carry::read_whole},
        {"a type with the high bits of a sign-extended field", 0xFFFF'FFFF'0000'EF53, SoleWriter::held, set, set,
         Carry::read_whole},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const OwnWriteFacts facts{.file_system_sees_every_writer = sees_every_writer(c.file_system),
                                  .writer = c.writer,
                                  .marked = c.marked,
                                  .modified_after = c.modified_after};
        EXPECT_EQ(judge_own_write(facts), c.expected);
    }
}

}  // namespace
}  // namespace korvelund
