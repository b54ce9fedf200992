// The folder chain on a scratch tree: what exists is passed over, what is missing is made,
// and a failure carries the failing call's own error.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "../scratch_folder.hpp"
#include "server/base/folders.hpp"
#include "server/base/os_error.hpp"
#include "server/state/tokens.hpp"

#ifdef _WIN32
#include <windows.h>
#endif

namespace korvelund {
namespace {

#ifdef _WIN32
// CreateDirectoryW's answers: ERROR_ALREADY_EXISTS, and ERROR_PATH_NOT_FOUND below a file.
constexpr int exists_error = 183;
// On Windows, 183 comes back when the last name is already a file, and 3 comes back when a file
// sits partway along the path.
constexpr int not_a_folder_error = 3;
#else
// On other systems the same two outcomes arrive as errno values: EEXIST when the last name is a
// file, and ENOTDIR when a file stands in the middle of the chain.
constexpr int exists_error = EEXIST;
constexpr int not_a_folder_error = ENOTDIR;
#endif

TEST(FolderChain, MakesWhatIsMissingAndReportsTheSystemsOwnError) {
    const testing::ScratchFolder scratch("folders");
    const std::filesystem::path& root = scratch.path();
    // The scratch tree holds one folder and one regular file. Every failing case fails because a
    // folder cannot be made in the file's place or below it.
    std::filesystem::create_directories(root / "present");
    std::ofstream(root / "file") << "x";

    struct Case {
        std::string path;  // below the scratch root
        std::optional<int> error;
    };
    // Existing folders, trailing separators and "." parts all succeed. A path two levels below the
    // file reports the same error as one level below.
    std::vector<Case> cases = {
        {"present", std::nullopt},
        {"present/a/b/c", std::nullopt},
        {"trailing/separator/", std::nullopt},
        {"dots/./inside", std::nullopt},
        {"file", exists_error},
        {"file/below", not_a_folder_error},
        {"file/below/deeper", not_a_folder_error},
    };
#ifndef _WIN32
    // MinGW's C++ library makes no links.
    std::filesystem::create_directory_symlink(root / "present", root / "link");
    // A symbolic link to a folder counts as a folder that exists, and a chain through it can still
    // be made.
    cases.push_back({"link", std::nullopt});
    cases.push_back({"link/below", std::nullopt});
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto made = create_folder_chain(root / c.path);
        if (c.error) {
            ASSERT_FALSE(made);
            // The message must equal describe_os_error of the expected code. This shows that the
            // failing call's own error is passed on rather than a general one.
            EXPECT_EQ(made.error(), describe_os_error(*c.error));
        } else {
            ASSERT_TRUE(made) << made.error();
            EXPECT_TRUE(std::filesystem::is_directory(root / c.path));
        }
    }
    // None of the failed attempts may have replaced the file with a folder.
    EXPECT_TRUE(std::filesystem::is_regular_file(root / "file"));
}

TEST(FolderChain, SplitsARootThatIsAskedForFromTheFoldersBelowIt) {
    struct Case {
        std::filesystem::path dir;
        std::filesystem::path root;
        std::vector<std::filesystem::path> below;
    };
#ifdef _WIN32
    // The root comes back in extended-length form, with UNC for shares. A bare server share counts
    // as a root with nothing below it. Forward slashes or a trailing separator give the same
    // split.
    const std::vector<Case> cases = {
        {L"R:\\", L"\\\\?\\R:\\", {}},
        {L"R:\\in\\deeper", L"\\\\?\\R:\\", {L"\\\\?\\R:\\in", L"\\\\?\\R:\\in\\deeper"}},
        {L"\\\\server\\share", L"\\\\?\\UNC\\server\\share\\", {}},
        {L"//server/share/", L"\\\\?\\UNC\\server\\share\\", {}},
        {L"\\\\server\\share\\in", L"\\\\?\\UNC\\server\\share\\", {L"\\\\?\\UNC\\server\\share\\in"}},
    };
#else
    // The root is "/" for an absolute path and "." for a relative one. below lists each step from
    // shallowest to deepest, with "." parts and trailing slashes dropped, so each folder can be
    // made in that order.
    const std::vector<Case> cases = {
        {"/", "/", {}},
        {"/in/./deeper/", "/", {"/in", "/in/deeper"}},
        {"in/deeper", ".", {"in", "in/deeper"}},
    };
#endif
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir.string());
        const FolderChain chain = folder_chain(c.dir);
        EXPECT_EQ(chain.root, c.root);
        EXPECT_EQ(chain.below, c.below);
    }
}

#ifdef _WIN32
// A drive letter that names nothing here.
std::wstring unmapped_drive() {
    // Bit 0 of the mask stands for A, so 'E' tests bit 4. An empty answer means every letter from
    // D to Y is taken, and the assert then stops the test.
    const DWORD mapped = ::GetLogicalDrives();
    for (int letter = 'Y'; letter >= 'D'; --letter) {
        if ((mapped & (1u << (letter - 'A'))) == 0) return std::wstring(1, static_cast<wchar_t>(letter)) + L":\\";
    }
    return {};
}

TEST(FolderChain, ARootThatIsNotThereFailsAloneAsItDoesBelowAFolder) {
    const std::wstring drive = unmapped_drive();
    ASSERT_FALSE(drive.empty());
    const std::vector<std::filesystem::path> dirs = {
        drive,
        drive + L"incoming",
        L"\\\\korvelund-no-such-server\\share",
        L"\\\\korvelund-no-such-server\\share\\incoming\\deeper",
    };
    for (const auto& dir : dirs) {
        SCOPED_TRACE(dir.string());
        const auto made = create_folder_chain(dir);
        ASSERT_FALSE(made);
        // The failure may come from the drive or the server, so only the "(os error " mark of a
        // system call's error is checked, not a fixed code.
        EXPECT_NE(made.error().find("(os error "), std::string::npos) << made.error();
    }
}
#endif

}  // namespace
}  // namespace korvelund
