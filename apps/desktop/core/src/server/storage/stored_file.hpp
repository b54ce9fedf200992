// A received file opened for one operation: the few calls the upload handler makes on it.
// Platform bodies: stored_file_linux.cpp, stored_file_windows.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <utility>

#include "server/storage/carry_rules.hpp"

namespace korvelund {

enum class CreateOutcome { created, exists, failed };

// Which file an open handle is, how long it is and when its content last changed. Two
// equal stamps of one path mean that nobody wrote to the file in between, as long as the
// earlier one shows a time the receiver set itself (StoredFile::marked): every later write
// moves the times to the file system's clock, which never shows that exact time.
struct FileStamp {
#ifdef _WIN32
    static constexpr std::int64_t units_per_second = 10'000'000;  // 100 ns
#else
    static constexpr std::int64_t units_per_second = 1'000'000'000;
#endif
    std::uint64_t volume = 0;
    std::uint64_t file = 0;
    std::uint64_t size = 0;
    std::int64_t modified = 0;  // both times in units_per_second
    std::int64_t changed = 0;
    bool operator==(const FileStamp&) const = default;
};

// Owns one open file; closed when it goes out of scope. Failures carry no text: the
// upload handler answers them with a status and reports nothing.
class StoredFile {
#ifdef _WIN32
    using Handle = void*;
#else
    using Handle = int;
#endif

public:
    StoredFile() = default;
    StoredFile(StoredFile&& other) noexcept
        : handle_(std::exchange(other.handle_, Handle{})),
          open_(std::exchange(other.open_, false)),
          sole_(other.sole_),
          marked_(other.marked_) {}
    StoredFile& operator=(StoredFile&& other) noexcept {
        if (this != &other) {
            close();
            handle_ = std::exchange(other.handle_, Handle{});
            open_ = std::exchange(other.open_, false);
            sole_ = other.sole_;
            marked_ = other.marked_;
        }
        return *this;
    }
    StoredFile(const StoredFile&) = delete;
    StoredFile& operator=(const StoredFile&) = delete;
    ~StoredFile() { close(); }

    // Read and write, created when missing, neither truncated nor in append mode. Every
    // open refuses a link at the last component (on Windows a symbolic link, a junction or
    // another name surrogate; a synced folder's placeholder is a file), and on Windows
    // anything but a file on a disk (a device, a stream of another file, a folder): a
    // stored file is only ever a plain file inside the download folder.
    static std::optional<StoredFile> open_read_write(const std::filesystem::path& path);
    static std::optional<StoredFile> open_read(const std::filesystem::path& path);
    // Read and write, only when the file exists: never creates it.
    static std::optional<StoredFile> open_existing(const std::filesystem::path& path);
    // (Both writing opens keep other programs from writing where the system allows it; see
    // begin_sole_writes.)

    // Creates the file only when no entry of that name exists, and closes it again; a
    // link of that name is an entry, never followed.
    static CreateOutcome create_new(const std::filesystem::path& path);

    // Whether no entry of that name exists, whatever kind of entry it would be. A link is
    // asked about itself, not its target: a link whose target is missing is still an entry
    // of that name, and the name must not pass for free. A query that fails for another
    // reason than a missing entry (no access, a name the file system refuses) tells
    // nothing: nullopt.
    static std::optional<bool> is_free_name(const std::filesystem::path& path);

    std::optional<FileStamp> stamp();
    bool seek_to(std::uint64_t offset);
    // Cuts or extends the file to `length` bytes.
    bool set_length(std::uint64_t length);
    // Writes every byte of the pieces, one after another, from offset on.
    bool write_at(std::uint64_t offset, std::span<const std::span<const std::uint8_t>> pieces);
    // Both changes above then set the file's modified time themselves, from the system's
    // precise clock: a file system's own clock may move only once a tick, and a write of
    // another program's in the same tick would leave the times as the receiver's left
    // them. That exact time is one no later write reproduces. The time set by the last
    // change, in FileStamp's units; none when the file system refused (the bytes stand).
    std::optional<std::int64_t> marked() const { return marked_; }

    // Whether every write to this file passes through this machine's kernel, so that the
    // bracket below can see them all (see sees_every_writer).
    bool file_system_sees_every_writer();
    // Reads from the current position; 0 at the end of the file.
    std::optional<std::size_t> read(std::span<std::uint8_t> out);

    // Bracket the receiver's own writes together with the stamps around them: begun before
    // the stamp taken before the first write, ended after the stamp taken after the last.
    // The end tells whether any other program could have written in between. On Linux a
    // write lease: it cannot be had while another program has the file open, and another
    // program's open waits until the end and shows there; but a lease sees only the opens
    // made through this machine's kernel, which is why file_system_sees_every_writer must
    // hold as well. On Windows the writing open itself shares reading and deletion but not
    // writing, where it can. Every change goes through OwnWrite (own_write.hpp), which
    // keeps this order and tells the running digest what the bracket found.
    void begin_sole_writes();
    SoleWriter end_sole_writes();

private:
    explicit StoredFile(Handle handle, SoleWriter sole = SoleWriter::lost)
        : handle_(handle), open_(true), sole_(sole) {}
    void close();

    Handle handle_{};
    bool open_ = false;
    SoleWriter sole_ = SoleWriter::lost;  // Linux: what the last begin found; Windows: what the open got
    std::optional<std::int64_t> marked_;
};

// Holds a file's writes in one bracket of begin_sole_writes and end_sole_writes; a bracket
// left early (a failed write) ends when this goes out of scope.
class SoleWrites {
public:
    explicit SoleWrites(StoredFile& file) : file_(file) { file_.begin_sole_writes(); }
    SoleWrites(const SoleWrites&) = delete;
    SoleWrites& operator=(const SoleWrites&) = delete;
    ~SoleWrites() {
        if (!ended_) file_.end_sole_writes();
    }
    SoleWriter end() {
        ended_ = true;
        return file_.end_sole_writes();
    }

private:
    StoredFile& file_;
    bool ended_ = false;
};

}  // namespace korvelund
