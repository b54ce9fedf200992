// The folder chain on a scratch tree: what exists is passed over, what is missing is made,
// and a failure carries the failing call's own error.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "server/base/folders.hpp"
#include "server/base/os_error.hpp"
#include "server/state/tokens.hpp"

namespace korvelund {
namespace {

TEST(FolderChain, MakesWhatIsMissingAndReportsTheSystemsOwnError) {
    const auto root = std::filesystem::temp_directory_path() / ("korvelund-folders-" + new_token().substr(0, 8));
    std::filesystem::create_directories(root / "present");
    std::ofstream(root / "file") << "x";
    std::filesystem::create_directory_symlink(root / "present", root / "link");

    const struct {
        std::string path;  // below the scratch root
        std::optional<int> error;
    } cases[] = {
        {"present", std::nullopt},
        {"present/a/b/c", std::nullopt},
        {"trailing/separator/", std::nullopt},
        {"dots/./inside", std::nullopt},
        {"link", std::nullopt},
        {"link/below", std::nullopt},
        {"file", EEXIST},
        {"file/below", ENOTDIR},
        {"file/below/deeper", ENOTDIR},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto made = create_folder_chain(root / c.path);
        if (c.error) {
            ASSERT_FALSE(made);
            EXPECT_EQ(made.error(), describe_os_error(*c.error));
        } else {
            ASSERT_TRUE(made) << made.error();
            EXPECT_TRUE(std::filesystem::is_directory(root / c.path));
        }
    }
    EXPECT_TRUE(std::filesystem::is_regular_file(root / "file"));
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace korvelund
