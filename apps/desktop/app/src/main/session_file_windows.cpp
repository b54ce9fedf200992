#include <algorithm>

#include <windows.h>
#include <sddl.h>

#include "server/base/long_paths.hpp"
#include "server/state/tokens.hpp"
#include "session_commands.hpp"

namespace korvelund {

namespace {

bool write_all(HANDLE file, std::string_view text) {
    while (!text.empty()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1u << 30));
        DWORD written = 0;
        if (::WriteFile(file, text.data(), chunk, &written, nullptr) == 0) return false;
        text.remove_prefix(written);
    }
    return true;
}

// Renames `from` over `to`. An old file marked read-only refuses to be replaced; it is the
// program's own, so the mark is taken off and the rename tried once more. One that another
// program holds open without delete sharing stays, and the call fails.
bool replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0) return true;
    if (::GetLastError() != ERROR_ACCESS_DENIED) return false;
    const DWORD attributes = ::GetFileAttributesW(to.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_READONLY) == 0) return false;
    if (::SetFileAttributesW(to.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY) == 0) return false;
    return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

}  // namespace

bool write_session_file(const std::filesystem::path& dir, std::string_view text) {
    // A fresh file that only its owner may open, renamed over the old one: its protected
    // access list inherits nothing from the folder, and an older file's wider access does
    // not carry over, since the rename brings the new file's list along.
    // Named in the form that opens whatever the folder's length.
    const std::filesystem::path folder = long_path_form(dir);
    const std::filesystem::path target = folder / session_file_name;
    const std::filesystem::path temporary = folder / (std::string(session_file_name) + "." + new_token().substr(0, 16));
    PSECURITY_DESCRIPTOR owner_only = nullptr;
    if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1, &owner_only,
                                                               nullptr) == 0) {
        return false;
    }
    SECURITY_ATTRIBUTES attributes{sizeof attributes, owner_only, FALSE};
    const HANDLE file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, &attributes, CREATE_NEW,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ::LocalFree(owner_only);
    if (file == INVALID_HANDLE_VALUE) return false;
    const bool written = write_all(file, text);
    const bool closed = ::CloseHandle(file) != 0;
    if (!written || !closed || !replace_file(temporary, target)) {
        ::DeleteFileW(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace korvelund
