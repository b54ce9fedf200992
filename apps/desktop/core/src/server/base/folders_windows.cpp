#include "server/base/folders.hpp"

#include <windows.h>

#include "server/base/long_paths.hpp"

namespace korvelund {

FolderChain folder_chain(const std::filesystem::path& dir) {
    // Split as text: the C++ library reads "\\server\share" as a rooted path of two
    // folders, and would make them on the current drive. Each folder is named in the
    // extended-length form, which the folder creation also needs past 247 characters.
    const std::wstring full = long_path_form(dir).native();
    const std::size_t root_length = windows_root_length(full);
    FolderChain chain;
    // The root is asked for as a root, with its closing separator ("\\?\UNC\server\share\"),
    // also when the path ends at it; a path that is not full is the current folder's.
    std::wstring root = full.substr(0, root_length);
    if (root.empty()) {
        root = L".";
    } else if (root.back() != L'\\') {
        root.push_back(L'\\');
    }
    chain.root = root;
    for (std::size_t end = root_length; end < full.size();) {
        std::size_t next = full.find(L'\\', end);
        if (next == std::wstring::npos) next = full.size();
        if (next > end) chain.below.emplace_back(full.substr(0, next));
        end = next + 1;
    }
    return chain;
}

int make_one_folder(const std::filesystem::path& folder) {
    if (::CreateDirectoryW(folder.c_str(), nullptr) != 0) return 0;
    return static_cast<int>(::GetLastError());
}

int folder_error(const std::filesystem::path& path) {
    // Not through the C runtime's stat, which answers "no such file" for a path holding "?".
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return static_cast<int>(::GetLastError());
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? 0 : ERROR_DIRECTORY;
}

int already_exists_code() { return ERROR_ALREADY_EXISTS; }

}  // namespace korvelund
