// When the running digest may go on past one of the receiver's own writes, and which file
// systems can tell it so: the rules in one place, pure, so that a table can check them
// without the file systems themselves.
#pragma once

#include <cstdint>
#include <optional>

namespace korvelund {

// Whether the receiver was the only program that could write to a file while it wrote:
// a stamp read after a write cannot tell whose write it records, so only this can vouch
// that the bytes on disk are the receiver's own.
enum class SoleWriter {
    held,         // no other program could write meanwhile (one that only read may have opened it)
    lost,         // another program had the file open, or opened it for writing meanwhile
    // This file cannot be guarded at all: a file of another owner, or on Windows one whose
    // times the file system will not let the writer hold.
    unavailable,
};

// What the running digest does after one of the receiver's writes.
enum class Carry {
    go_on,       // the stamp after the write is the receiver's own: the hash goes on from it
    start_over,  // another program may have written this time: the hash starts anew
    read_whole,  // this file can never vouch: it is read whole when it is complete
};

// What one bracketed write found.
struct OwnWriteFacts {
    // Every write to the file passes through this machine's kernel, which enforces the
    // bracket (a local disk or memory file system; see sees_every_writer).
    bool file_system_sees_every_writer = false;
    SoleWriter writer = SoleWriter::lost;
    // The modified time the receiver set after its write, none when the file system refused.
    std::optional<std::int64_t> marked;
    // The modified time the stamp after the write shows.
    std::int64_t modified_after = 0;
};

Carry judge_own_write(const OwnWriteFacts& facts);

// Linux: whether a file system, named by the type `fstatfs` reports, takes every write
// through this kernel, so that a write lease sees every other writer. Local disk and memory
// file systems do; a FUSE file system (sshfs, the desktop's network mounts), an overlay
// (written through its upper folder) or a network file system (written on the server or
// by another client) do not, and a type not named here is taken for one that does not.
bool sees_every_writer(std::uint64_t file_system_type);

}  // namespace korvelund
