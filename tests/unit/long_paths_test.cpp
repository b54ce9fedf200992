// The extended-length form of Windows paths and where their roots end: pure text, tested
// on every system.
#include <gtest/gtest.h>

#include <string>

#include "server/base/long_paths.hpp"

namespace korvelund {
namespace {

TEST(LongPaths, ExtendedLengthFormAndRoot) {
    const struct {
        std::wstring full;
        std::wstring extended;
        std::wstring root;
    } cases[] = {
        {L"C:\\Users\\Иван\\Downloads", L"\\\\?\\C:\\Users\\Иван\\Downloads", L"C:\\"},
        {L"c:\\", L"\\\\?\\c:\\", L"c:\\"},
        {L"C:/mixed\\slashes", L"\\\\?\\C:\\mixed\\slashes", L"C:/"},
        {L"\\\\server\\share\\incoming\\deeper", L"\\\\?\\UNC\\server\\share\\incoming\\deeper",
         L"\\\\server\\share\\"},
        {L"//server/share/incoming", L"\\\\?\\UNC\\server\\share\\incoming", L"//server/share/"},
        {L"\\\\server\\share", L"\\\\?\\UNC\\server\\share", L"\\\\server\\share"},
        // Already extended, or a device: as it is.
        {L"\\\\?\\C:\\already", L"\\\\?\\C:\\already", L"\\\\?\\C:\\"},
        {L"\\\\?\\UNC\\server\\share\\incoming", L"\\\\?\\UNC\\server\\share\\incoming",
         L"\\\\?\\UNC\\server\\share\\"},
        {L"\\\\?\\Volume{0b1c}\\folder", L"\\\\?\\Volume{0b1c}\\folder", L"\\\\?\\Volume{0b1c}\\"},
        {L"\\\\.\\C:\\folder", L"\\\\.\\C:\\folder", L"\\\\.\\C:\\"},
        // Not a full path: as it is, and no root to make folders below.
        {L"relative\\folder", L"relative\\folder", L""},
        {L"C:drive-relative", L"C:drive-relative", L"C:"},
        {L"\\rooted\\folder", L"\\rooted\\folder", L"\\"},
        {L"", L"", L""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.full.begin(), c.full.end()));
        EXPECT_EQ(extended_length_form(c.full), c.extended);
        EXPECT_EQ(c.full.substr(0, windows_root_length(c.full)), c.root);
    }
}

}  // namespace
}  // namespace korvelund
