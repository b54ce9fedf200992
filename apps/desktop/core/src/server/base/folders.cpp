#include "server/base/folders.hpp"

#include <system_error>

#include "server/base/os_error.hpp"

namespace korvelund {

std::expected<void, std::string> create_folder_chain(const std::filesystem::path& dir) {
    // The root needs no creating; each component below it is made in turn. An existing
    // component is passed over even when it is not a folder: the next call then fails with
    // the system's own reason. Only the last one must turn out to be a folder.
    std::filesystem::path prefix = dir.root_path();
    const std::filesystem::path relative = dir.relative_path();
    int last_error = 0;
    for (const auto& component : relative) {
        if (component.empty() || component == ".") continue;
        prefix /= component;
        last_error = make_one_folder(prefix);
        if (last_error != 0 && last_error != already_exists_code()) {
            return std::unexpected(describe_os_error(last_error));
        }
    }
    if (last_error == already_exists_code()) {
        std::error_code ignored;
        if (!std::filesystem::is_directory(prefix, ignored)) return std::unexpected(describe_os_error(last_error));
    }
    return {};
}

}  // namespace korvelund
