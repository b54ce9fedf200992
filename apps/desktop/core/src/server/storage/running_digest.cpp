#include "server/storage/running_digest.hpp"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>

namespace korvelund {

namespace {

constexpr std::size_t digest_read_size = 262144;
// Reads of the whole file before a file that keeps changing is given up on: the phone
// is answered with a failure then, and sends its last chunk again.
constexpr int whole_read_tries = 4;

// Feeds the file from its current position to its end, or `most` bytes of it, into
// `hash`; the bytes read, or none when a read fails.
std::optional<std::uint64_t> hash_to_end(StoredFile& file, Sha256& hash, std::uint64_t most = UINT64_MAX) {
    // Not zero-filled: with a running digest this runs once per slice of every chunk.
    const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(digest_read_size);
    std::uint64_t total = 0;
    while (total < most) {
        const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(digest_read_size, most - total));
        const auto got = file.read({buffer.get(), piece});
        if (!got) return std::nullopt;
        if (*got == 0) break;
        hash.update({buffer.get(), *got});
        total += *got;
    }
    return total;
}

}  // namespace

void RunningDigest::reset() {
    hash_ = Sha256();
    hashed_ = 0;
    seen_.reset();
}

void RunningDigest::before_write(std::uint64_t at, const FileStamp& file) {
    if (never_carried_ || seen_ != file || at < hashed_ || hashed_ > file.size) reset();
}

void RunningDigest::after_write(const std::optional<FileStamp>& file, Carry carry) {
    if (carry == Carry::read_whole) never_carried_ = true;
    if (carry != Carry::go_on || never_carried_ || !file) {
        // Another program's write may be among the receiver's: what the stamp after it
        // shows is no longer known to be the bytes hashed.
        reset();
        return;
    }
    seen_ = file;
}

bool RunningDigest::catch_up(const std::filesystem::path& path, std::uint64_t most) {
    auto file = StoredFile::open_read(path);
    if (!file) {
        reset();
        return false;
    }
    return catch_up(*file, most);
}

bool RunningDigest::catch_up(StoredFile& file, std::uint64_t most) {
    const auto before = file.stamp();
    // Someone else wrote to the file since this receiver did. That write may still be
    // landing, so what is read now cannot be vouched for, however still the file seems.
    if (!before || never_carried_ || seen_ != before || hashed_ > before->size) {
        reset();
        return false;
    }
    const auto read = file.seek_to(hashed_) ? hash_to_end(file, hash_, most) : std::nullopt;
    if (!read || file.stamp() != before) {
        reset();
        return false;
    }
    hashed_ += *read;
    return true;
}

std::optional<std::string> RunningDigest::finish(const std::filesystem::path& path) {
    std::optional<std::string> digest;
    if (!never_carried_ && catch_up(path)) {
        digest = to_hex(hash_.finish());
    } else {
        // The file moved under the running hash: read it whole, as it is now.
        digest = digest_file(path);
    }
    reset();
    return digest;
}

std::optional<std::string> digest_file(const std::filesystem::path& path) {
    for (int attempt = 0; attempt < whole_read_tries; ++attempt) {
        // Opened anew each time: the name may lead to another file by now.
        auto file = StoredFile::open_read(path);
        if (!file) return std::nullopt;
        const auto before = file->stamp();
        Sha256 hash;
        if (!before || !hash_to_end(*file, hash)) return std::nullopt;
        // A read that a change overlapped hashed bytes that were never on disk together.
        if (file->stamp() == before) return to_hex(hash.finish());
    }
    return std::nullopt;
}

}  // namespace korvelund
