/*
 * POSIX bodies of the folder helpers: splitting a path into its root and growing prefixes, making
 * one folder with mkdir, and testing a path with stat. Errors come back as errno values.
 */
#include "server/base/folders.hpp"

#include <cerrno>

#include <sys/stat.h>

namespace korvelund {

FolderChain folder_chain(const std::filesystem::path& dir) {
    FolderChain chain;
    // A relative path is rooted at ".": "a/./b" gives "a", then "a/b".
    chain.root = dir.root_path().empty() ? std::filesystem::path(".") : dir.root_path();
    std::filesystem::path prefix = dir.root_path();
    for (const auto& component : dir.relative_path()) {
        // A trailing slash yields an empty last component, so "/x/y/" still gives "/x", then
        // "/x/y".
        if (component.empty() || component == ".") continue;
        prefix /= component;
        chain.below.push_back(prefix);
    }
    return chain;
}

int make_one_folder(const std::filesystem::path& folder) {
    // The mode is narrowed by the process's umask, as any folder the user makes.
    if (::mkdir(folder.c_str(), 0777) == 0) return 0;
    return errno;
}

int folder_error(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return errno;
    return S_ISDIR(info.st_mode) ? 0 : ENOTDIR;
}

int already_exists_code() { return EEXIST; }

}  // namespace korvelund
