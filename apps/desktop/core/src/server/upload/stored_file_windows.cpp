/*
 * Backs StoredFile on Windows with a file handle. Every open goes through open_plain_file, which
 * refuses reparse points, and each handle shares read, write and delete, so other programs are
 * never locked out. stamp reads the volume serial, the file index, the size and the last-write and
 * change times from the handle. write_at and seek_to set the handle's file pointer, and read
 * continues from wherever that pointer stands.
 */
#include "server/upload/stored_file.hpp"

#include <utility>

#include <windows.h>

namespace korvelund {

namespace {

// With nothing held exclusively, another program may change the file at any moment, so an outside
// change can only be noticed afterwards by comparing stamps.
constexpr DWORD share_all = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens the entry itself, never what a reparse point (a link, a junction) leads to, and
// refuses it when it is one.
HANDLE open_plain_file(const std::filesystem::path& path, DWORD access, DWORD disposition, DWORD flags) {
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link or junction itself instead of its target; the
    // attribute check below then rejects it, so a link in the folder cannot send reads or writes
    // elsewhere.
    HANDLE handle = ::CreateFileW(path.c_str(), access, share_all, nullptr, disposition,
                                  flags | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return handle;
    BY_HANDLE_FILE_INFORMATION info{};
    // If the information query fails, the handle is also closed and refused, so callers see one
    // failure value.
    if (!::GetFileInformationByHandle(handle, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        ::CloseHandle(handle);
        return INVALID_HANDLE_VALUE;
    }
    return handle;
}

}  // namespace

void StoredFile::close() {
    if (open_) ::CloseHandle(handle_);
    open_ = false;
}

std::optional<StoredFile> StoredFile::open_read_write(const std::filesystem::path& path) {
    // OPEN_ALWAYS creates the file when it is absent and opens it otherwise.
    HANDLE handle = open_plain_file(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    return StoredFile(handle);
}

std::optional<StoredFile> StoredFile::open_existing(const std::filesystem::path& path) {
    HANDLE handle = open_plain_file(path, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    return StoredFile(handle);
}

std::optional<StoredFile> StoredFile::open_read(const std::filesystem::path& path) {
    HANDLE handle =
        open_plain_file(path, GENERIC_READ, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN);
    if (handle == INVALID_HANDLE_VALUE) return std::nullopt;
    return StoredFile(handle);
}

CreateOutcome StoredFile::create_new(const std::filesystem::path& path) {
    // CREATE_NEW fails when the name already exists. The handle is closed at once, so this call
    // only claims the name.
    HANDLE handle =
        ::CreateFileW(path.c_str(), GENERIC_WRITE, share_all, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle);
        return CreateOutcome::created;
    }
    const DWORD error = ::GetLastError();
    // Both codes mean the name is taken; any other error is reported as a failure.
    return error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS ? CreateOutcome::exists
                                                                        : CreateOutcome::failed;
}

std::optional<FileStamp> StoredFile::stamp() {
    BY_HANDLE_FILE_INFORMATION info{};
    FILE_BASIC_INFO times{};
    if (!::GetFileInformationByHandle(handle_, &info) ||
        !::GetFileInformationByHandleEx(handle_, FileBasicInfo, &times, sizeof times)) {
        return std::nullopt;
    }
    // For example, high 1 and low 5 give 2^32 + 5 = 4294967301.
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
    return ::SetFilePointerEx(handle_, end, nullptr, FILE_BEGIN) && ::SetEndOfFile(handle_);
}

bool StoredFile::write_at(std::uint64_t offset, std::span<const std::span<const std::uint8_t>> pieces) {
    LARGE_INTEGER position{};
    position.QuadPart = static_cast<LONGLONG>(offset);
    if (!::SetFilePointerEx(handle_, position, nullptr, FILE_BEGIN)) return false;
    for (auto bytes : pieces) {
        while (!bytes.empty()) {
            // WriteFile takes a DWORD count, so large spans go out in 1 GiB slices, and a short
            // write resumes through subspan. Zero bytes written counts as failure, so the loop
            // cannot spin.
            const DWORD piece = bytes.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(bytes.size());
            DWORD written = 0;
            if (!::WriteFile(handle_, bytes.data(), piece, &written, nullptr) || written == 0) return false;
            bytes = bytes.subspan(written);
        }
    }
    return true;
}

std::optional<std::size_t> StoredFile::read(std::span<std::uint8_t> out) {
    // The read is capped at 1 GiB and may return fewer bytes than asked; a successful read of 0
    // bytes means the end of the file.
    const DWORD piece = out.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(out.size());
    DWORD got = 0;
    if (!::ReadFile(handle_, out.data(), piece, &got, nullptr)) return std::nullopt;
    return static_cast<std::size_t>(got);
}

}  // namespace korvelund
