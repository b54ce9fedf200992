// The SHA-256 of a stored file, carried from chunk to chunk: after each chunk the new bytes
// are read back from the file and added to a running hash, so the chunk that completes the
// file needs only its own bytes hashed instead of a reread of the whole file. The running
// hash is trusted only while the file is exactly as this receiver last saw it, while no
// other program could write during the receiver's own writes, and only on a file system
// whose stamps can show that; otherwise the file is hashed anew from its first byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "server/base/crypto.hpp"
#include "server/upload/stored_file.hpp"

namespace korvelund {

// One per upload id. Not thread-safe: the requests of one upload id take turns.
class RunningDigest {
public:
    // With the file open, before bytes at `offset` are written to it. A restart at 0, or a
    // file that someone else has touched since this receiver last wrote or read it, drops
    // what was hashed. Every write of the receiver's own sits between these two calls, so
    // that a change of another program's never passes for one of its own.
    void before_write(std::uint64_t offset, const FileStamp& file);
    // With the file still open, once the bytes are written, and what the bracket of
    // sole writes around them found (SoleWrites::end).
    void after_write(const FileStamp& file, SoleWriter writer);

    // Hashes what the file holds beyond the bytes already hashed, or the next `most` of
    // them. False when the file cannot be read or changed while it was read; what was
    // hashed is dropped then.
    bool catch_up(const std::filesystem::path& path, std::uint64_t most = UINT64_MAX);
    // The same through a handle of the file that is already open for reading, such as the
    // one a writer holds between its writes: no open and close per call.
    bool catch_up(StoredFile& file, std::uint64_t most = UINT64_MAX);

    // `catch_up` for at most `most` bytes; true when that went well and the file holds
    // more that is not hashed yet.
    bool catch_up_slice(const std::filesystem::path& path, std::uint64_t most) {
        return catch_up(path, most) && behind();
    }
    bool catch_up_slice(StoredFile& file, std::uint64_t most) { return catch_up(file, most) && behind(); }

    // The digest of the whole file as it is now, in lower-case hexadecimal, or none when
    // it could not be read, or not without another program changing it meanwhile; the
    // running hash starts anew afterwards.
    std::optional<std::string> finish(const std::filesystem::path& path);

private:
    void reset();
    // Notes whether the file system's stamps can tell changes apart at all.
    void observe(const FileStamp& file);
    // Whether the hash may go on past a write of the receiver's own: only when no other
    // program could have written meanwhile, so that the stamp after it is all the
    // receiver's. The one place that decides; a write that cannot vouch for itself says
    // so through the SoleWriter it reports.
    static bool may_carry(SoleWriter writer) { return writer == SoleWriter::held; }
    bool behind() const { return seen_ && hashed_ < seen_->size; }

    Sha256 hash_;
    std::uint64_t hashed_ = 0;        // bytes [0, hashed_) of the file are in hash_
    std::optional<FileStamp> seen_;  // the file as this receiver last left it
    // Its stamps keep whole seconds, or its writes can never be guarded: nothing is
    // carried, the file is read whole at the end.
    bool never_carried_ = false;
};

// The SHA-256 of the file's bytes from its first to its end, read in 256 KiB pieces, all
// as they were at one moment: a read that another program's change overlapped is made
// again, a few times at most; none when the file cannot be read or keeps changing.
std::optional<std::string> digest_file(const std::filesystem::path& path);

}  // namespace korvelund
