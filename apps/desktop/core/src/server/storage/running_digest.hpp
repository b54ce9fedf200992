// The SHA-256 of a stored file, carried from chunk to chunk: after each chunk the new bytes
// are read back from the file and added to a running hash, so the chunk that completes the
// file needs only its own bytes hashed instead of a reread of the whole file. The running
// hash is trusted only while the file is exactly as this receiver's own last write left it,
// while no other program could write during the receiver's own writes, and only on a file
// system whose stamps can show that (judge_own_write); otherwise the file is hashed anew
// from its first byte.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "server/base/crypto.hpp"
#include "server/storage/stored_file.hpp"

namespace korvelund {

// One per upload id. Not thread-safe: the requests of one upload id take turns.
class RunningDigest {
public:
    // Told by OwnWrite, which every change of the receiver's own goes through. Before the
    // file is changed from `at` on: a change that reaches bytes already hashed (a restart
    // at 0, a cut), or a file that is no longer as the receiver's own last write left it,
    // drops what was hashed.
    void before_write(std::uint64_t at, const FileStamp& file);
    // Once the change is made: the stamp after it (none when it could not be read) and
    // whether the hash may go on from it (judge_own_write).
    void after_write(const std::optional<FileStamp>& file, Carry carry);

    // Hashes what the file holds beyond the bytes already hashed, or the next `most` of
    // them, only while the file shows the stamp the receiver's own last write left. False
    // when it does not, or the file cannot be read or changed while it was read; what was
    // hashed is dropped then, and hashing resumes only after the receiver's next write.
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
    bool behind() const { return seen_ && hashed_ < seen_->size; }

    Sha256 hash_;
    std::uint64_t hashed_ = 0;        // bytes [0, hashed_) of the file are in hash_
    // The file as the receiver's own last write left it. Never a stamp that a read found:
    // another program's write moves the stamp before its bytes land, so a read may see the
    // new stamp and the old bytes.
    std::optional<FileStamp> seen_;
    bool never_carried_ = false;  // Carry::read_whole: the file is read whole at the end
};

// The SHA-256 of the file's bytes from its first to its end, read in 256 KiB pieces, all
// as they were at one moment: a read that another program's change overlapped is made
// again, a few times at most; none when the file cannot be read or keeps changing.
std::optional<std::string> digest_file(const std::filesystem::path& path);

}  // namespace korvelund
