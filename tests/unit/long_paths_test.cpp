// The extended-length form of Windows paths and where their roots end: pure text, tested
// on every system.
#include <gtest/gtest.h>

#include <string>

#include "server/base/long_paths.hpp"

namespace korvelund {
namespace {

TEST(LongPaths, ExtendedLengthForm) {
    const struct {
        std::wstring full;
        std::wstring extended;
    } cases[] = {
        {L"C:\\Users\\Иван\\Downloads", L"\\\\?\\C:\\Users\\Иван\\Downloads"},
        {L"c:\\", L"\\\\?\\c:\\"},
        {L"\\\\server\\share\\incoming", L"\\\\?\\UNC\\server\\share\\incoming"},
        {L"//server/share/incoming", L"\\\\?\\UNC\\server\\share\\incoming"},
        {L"C:/mixed\\slashes", L"\\\\?\\C:\\mixed\\slashes"},
        // Already extended, a device, or not a full path: as it is.
        {L"\\\\?\\C:\\already", L"\\\\?\\C:\\already"},
        {L"\\\\?\\UNC\\server\\share", L"\\\\?\\UNC\\server\\share"},
        {L"\\\\.\\pipe\\name", L"\\\\.\\pipe\\name"},
        {L"relative\\folder", L"relative\\folder"},
        {L"C:drive-relative", L"C:drive-relative"},
        {L"\\rooted", L"\\rooted"},
        {L"", L""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(extended_length_form(c.full), c.extended) << std::string(c.full.begin(), c.full.end());
    }
}

TEST(LongPaths, RootLength) {
    const struct {
        std::wstring full;
        std::wstring root;
    } cases[] = {
        {L"C:\\Users\\Downloads", L"C:\\"},
        {L"C:", L"C:"},
        {L"\\\\server\\share\\incoming\\deeper", L"\\\\server\\share\\"},
        {L"//server/share/incoming", L"//server/share/"},
        {L"\\\\server\\share", L"\\\\server\\share"},
        {L"\\\\?\\C:\\Users\\Downloads", L"\\\\?\\C:\\"},
        {L"\\\\?\\UNC\\server\\share\\incoming", L"\\\\?\\UNC\\server\\share\\"},
        {L"\\\\?\\Volume{0b1c}\\folder", L"\\\\?\\Volume{0b1c}\\"},
        {L"\\\\.\\C:\\folder", L"\\\\.\\C:\\"},
        {L"\\rooted\\folder", L"\\"},
        {L"relative\\folder", L""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.full.substr(0, windows_root_length(c.full)), c.root)
            << std::string(c.full.begin(), c.full.end());
    }
}

}  // namespace
}  // namespace korvelund
