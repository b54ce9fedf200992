/*
 * Windows append through a handle opened for append data only, created when missing, and shared
 * for reading and writing while open.
 */
#include "server/connection/append_file.hpp"

#include <algorithm>

#include <windows.h>

namespace korvelund {

bool append_to_file(const std::filesystem::path& path, std::string_view bytes) {
    // Append-only access: every write goes to the end of the file, whoever else writes.
    HANDLE handle = ::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                  OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    bool whole = true;
    while (!bytes.empty()) {
        DWORD written = 0;
        // WriteFile takes a 32-bit count, so each call writes at most 2^30 bytes: 3 GiB goes out
        // in three writes.
        const auto size = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
        // A failed call or zero bytes written ends with false. A partial write loops on the rest.
        if (!::WriteFile(handle, bytes.data(), size, &written, nullptr) || written == 0) {
            whole = false;
            break;
        }
        bytes.remove_prefix(written);
    }
    ::CloseHandle(handle);
    return whole;
}

}  // namespace korvelund
