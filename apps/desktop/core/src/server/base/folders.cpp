#include "server/base/folders.hpp"

#include "server/base/os_error.hpp"

namespace korvelund {

std::expected<void, std::string> create_folder_chain(const std::filesystem::path& dir) {
    // The root needs no creating; each folder below it is made in turn. An existing one is
    // passed over even when it is not a folder: the next call then fails with the system's
    // own reason. Only the last one must turn out to be a folder.
    const std::vector<std::filesystem::path> chain = folders_below_root(dir);
    int last_error = 0;
    for (const auto& folder : chain) {
        last_error = make_one_folder(folder);
        if (last_error != 0 && last_error != already_exists_code()) {
            return std::unexpected(describe_os_error(last_error));
        }
    }
    if (!chain.empty() && last_error == already_exists_code() && !is_folder(chain.back())) {
        return std::unexpected(describe_os_error(last_error));
    }
    return {};
}

}  // namespace korvelund
