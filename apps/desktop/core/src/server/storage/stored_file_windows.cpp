#include "server/storage/stored_file.hpp"

#include <optional>
#include <string>
#include <utility>

#include <windows.h>

namespace korvelund {

namespace {

constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A writer's handle: others may read, rename and delete the file, but not write to it.
constexpr DWORD share_all_but_writing = FILE_SHARE_READ | FILE_SHARE_DELETE;

struct Identity {
    DWORD volume = 0;
    DWORD high = 0;
    DWORD low = 0;
    bool operator==(const Identity&) const = default;
};

// A stream of another file ("photo.jpg:x") is named by a colon in the last component.
bool names_a_stream(const std::filesystem::path& path) {
    return path.filename().native().find(L':') != std::wstring::npos;
}

// The handle's file when it is a plain file on a disk: not a device (NUL, CON, COM1 open
// one under any folder), not a folder. nullopt otherwise.
std::optional<Identity> disk_file(HANDLE handle, DWORD& attributes) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (::GetFileType(handle) != FILE_TYPE_DISK || !::GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
        return std::nullopt;
    }
    attributes = info.dwFileAttributes;
    return Identity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// A reparse point that stands for another entry: a symbolic link, a junction or mount
// point, or any other name surrogate. Other reparse points, such as a synced folder's
// placeholders or a deduplicated file, are the files themselves.
bool is_link(HANDLE handle) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!::GetFileInformationByHandleEx(handle, FileAttributeTagInfo, &tag, sizeof tag)) return true;
    return IsReparseTagNameSurrogate(tag.ReparseTag);
}

// Opens a plain file of the folder, never a device, a stream of another file, a folder or
// what a link leads to. The entry itself is opened first, without following a reparse
// point; a reparse point that is no link is then opened again the ordinary way, so that
// its file system's filter serves its content, and must still be the same file.
HANDLE open_plain_file(const std::filesystem::path& path, DWORD access, DWORD share, DWORD disposition,
                       DWORD flags) {
    if (names_a_stream(path)) return INVALID_HANDLE_VALUE;
    HANDLE entry = ::CreateFileW(path.c_str(), access, share, nullptr, disposition,
                                 flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (entry == INVALID_HANDLE_VALUE) return entry;
    DWORD attributes = 0;
    const auto identity = disk_file(entry, attributes);
    if (!identity || ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && is_link(entry))) {
        ::CloseHandle(entry);
        return INVALID_HANDLE_VALUE;
    }
    if (!(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) return entry;

    HANDLE file = ::CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, flags, nullptr);
    ::CloseHandle(entry);
    if (file == INVALID_HANDLE_VALUE) return file;
    if (disk_file(file, attributes) != identity) {
        // Replaced by something else, a link perhaps, between the two opens.
        ::CloseHandle(file);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

// A writer's handle leaves the file's times to this receiver. The system may move the
// last-write and change times of a written file when the writing handle closes, after the
// receiver has taken the stamp it keeps for the running digest, and every later chunk
// would then read the whole file anew. The documented -1 stops the times from following
// the handle's own writes; each write sets the last-write time itself instead (mark_now),
// so the file still shows when it was last written and what the stamp shows stays final.
// Another program's writes move the times as ever.
// While the handle is open no other program can open the file for writing, so every write
// the stamps see is the receiver's own. Where another program already has it open for
// writing, it is opened sharing writing, as that program allows, and vouches for nothing.
HANDLE open_for_writing(const std::filesystem::path& path, DWORD disposition, SoleWriter& sole) {
    constexpr DWORD access = GENERIC_READ | GENERIC_WRITE;
    sole = SoleWriter::held;
    HANDLE handle = open_plain_file(path, access, share_all_but_writing, disposition, FILE_ATTRIBUTE_NORMAL);
    if (handle == INVALID_HANDLE_VALUE && ::GetLastError() == ERROR_SHARING_VIOLATION) {
        sole = SoleWriter::lost;
        handle = open_plain_file(path, access, share_all, disposition, FILE_ATTRIBUTE_NORMAL);
    }
    if (handle == INVALID_HANDLE_VALUE) return handle;
    // Best effort: a file system or share that refuses the hold still takes the bytes.
    FILE_BASIC_INFO hold{};
    hold.LastWriteTime.QuadPart = -1;
    hold.ChangeTime.QuadPart = -1;
    if (!::SetFileInformationByHandle(handle, FileBasicInfo, &hold, sizeof hold)) sole = SoleWriter::unavailable;
    return handle;
}

// Marks the file as written now, after one of the receiver's writes, from the precise
// clock: the time set, in FileStamp's units, or none where the file system refuses (best
// effort, like the hold: the write stands).
std::optional<std::int64_t> mark_now(HANDLE handle) {
    FILETIME now{};
    ::GetSystemTimePreciseAsFileTime(&now);
    if (!::SetFileTime(handle, nullptr, nullptr, &now)) return std::nullopt;
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(now.dwHighDateTime) << 32) | now.dwLowDateTime);
}

}  // namespace

void StoredFile::close() {
    if (open_) ::CloseHandle(handle_);
    open_ = false;
}

std::optional<StoredFile> StoredFile::open_read_write(const std::filesystem::path& path) {
    SoleWriter sole{};
    HANDLE handle = open_for_writing(path, OPEN_ALWAYS, sole);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    return StoredFile(handle, sole);
}

std::optional<StoredFile> StoredFile::open_existing(const std::filesystem::path& path) {
    SoleWriter sole{};
    HANDLE handle = open_for_writing(path, OPEN_EXISTING, sole);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    return StoredFile(handle, sole);
}

std::optional<StoredFile> StoredFile::open_read(const std::filesystem::path& path) {
    HANDLE handle = open_plain_file(path, GENERIC_READ, share_all, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    return StoredFile(handle);
}

CreateOutcome StoredFile::create_new(const std::filesystem::path& path) {
    if (names_a_stream(path)) return CreateOutcome::failed;
    // An entry of the name, a link included, is never followed: it makes the name taken.
    HANDLE handle = ::CreateFileW(path.c_str(), GENERIC_WRITE, share_all, nullptr, CREATE_NEW,
                                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        // A device opens whatever the disposition: nothing was created then.
        DWORD attributes = 0;
        const bool created = disk_file(handle, attributes).has_value();
        ::CloseHandle(handle);
        return created ? CreateOutcome::created : CreateOutcome::failed;
    }
    const DWORD error = ::GetLastError();
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? CreateOutcome::exists
                                                                        : CreateOutcome::failed;
}

std::optional<bool> StoredFile::is_free_name(const std::filesystem::path& path) {
    // Not through the C runtime's stat: it answers "no such file" for any path holding "?",
    // the extended-length form's mark, and every taken name would pass for free. The
    // attributes are those of the entry itself, a link's too.
    if (::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
    const DWORD error = ::GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
    return std::nullopt;
}

std::optional<FileStamp> StoredFile::stamp() {
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO times{};
    if (!::GetFileInformationByHandle(handle_, &info) ||
        !::GetFileInformationByHandleEx(handle_, FileBasicInfo, &times, sizeof times)) {
        return std::nullopt;
    }
    const auto join = [](DWORD high, DWORD low) { return (static_cast<std::uint64_t>(high) << 32) | low; };
    return FileStamp{info.dwVolumeSerialNumber, join(info.nFileIndexHigh, info.nFileIndexLow),
                     join(info.nFileSizeHigh, info.nFileSizeLow), times.LastWriteTime.QuadPart,
                     times.ChangeTime.QuadPart};
}

bool StoredFile::seek_to(std::uint64_t offset) {
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(offset);
    return ::SetFilePointerEx(handle_, position, nullptr, FILE_BEGIN);
}

bool StoredFile::set_length(std::uint64_t length) {
    LARGE_INTEGER end{};
    end.QuadPart = static_cast<LONGLONG>(length);
    marked_.reset();
    if (!::SetFilePointerEx(handle_, end, nullptr, FILE_BEGIN) || !::SetEndOfFile(handle_)) return false;
    marked_ = mark_now(handle_);
    return true;
}

bool StoredFile::write_at(std::uint64_t offset, std::span<const std::span<const std::uint8_t>> pieces) {
    marked_.reset();
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(handle_, position, nullptr, FILE_BEGIN)) return false;
    for (auto bytes : pieces) {
        while (!bytes.empty()) {
            const DWORD piece = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
            DWORD written = 0;
            if (!::WriteFile(handle_, bytes.data(), piece, &written, nullptr) || written == 0) return false;
            bytes = bytes.subspan(written);
        }
    }
    marked_ = mark_now(handle_);
    return true;
}

// Every program reaches a file on a disk of this machine through this system, which keeps
// to the writing handle's share mode for all of them. On a share the server keeps to it for
// every client, this machine's and others' alike: that is what a share gives. What it does
// not give: a server that is not Windows keeps share modes only among the clients of that
// protocol, so a program on the server itself, or a client of another protocol to the same
// folder, writes past them unseen. A time the server refuses to hold or set is caught
// (the open's hold, marked); a writer that bypasses the server's share modes is not.
bool StoredFile::file_system_sees_every_writer() { return true; }

// What the writing open got holds for the handle's whole life.
void StoredFile::begin_sole_writes() {}

SoleWriter StoredFile::end_sole_writes() { return sole_; }

std::optional<std::size_t> StoredFile::read(std::span<std::uint8_t> out) {
    const DWORD piece = out.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(out.size());
    DWORD got = 0;
    if (!::ReadFile(handle_, out.data(), piece, &got, nullptr)) return std::nullopt;
    return static_cast<std::size_t>(got);
}

}  // namespace korvelund
