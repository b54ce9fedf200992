#include "server/base/folders.hpp"

#include <windows.h>

#include "server/base/long_paths.hpp"

namespace korvelund {

std::vector<std::filesystem::path> folders_below_root(const std::filesystem::path& dir) {
    // Split as text: the C++ library reads "\\server\share" as a rooted path of two
    // folders, and would make them on the current drive. Each folder is named in the
    // extended-length form, which the folder creation also needs past 247 characters.
    const std::wstring full = long_path_form(dir).native();
    std::vector<std::filesystem::path> chain;
    for (std::size_t end = windows_root_length(full); end < full.size();) {
        std::size_t next = full.find(L'\\', end);
        if (next == std::wstring::npos) next = full.size();
        if (next > end) chain.emplace_back(full.substr(0, next));
        end = next + 1;
    }
    return chain;
}

int make_one_folder(const std::filesystem::path& folder) {
    if (::CreateDirectoryW(folder.c_str(), nullptr) != 0) return 0;
    return static_cast<int>(::GetLastError());
}

bool is_folder(const std::filesystem::path& path) {
    // Not through the C runtime's stat, which answers "no such file" for a path holding "?".
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

int already_exists_code() { return ERROR_ALREADY_EXISTS; }

}  // namespace korvelund
