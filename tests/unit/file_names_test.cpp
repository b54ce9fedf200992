// Received file names: the sanitiser and the search for a free path in the folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "server/base/utf8.hpp"
#include "server/state/tokens.hpp"
#include "server/upload/file_names.hpp"

namespace korvelund {
namespace {

namespace fs = std::filesystem;

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

constexpr NameLimit utf8_names{255, false};
constexpr NameLimit utf16_names{255, true};

TEST(SanitizeFileName, Table) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::string cyrillic = "\xD0\xB6";  // one letter, two bytes
    struct Case {
        const char* label;
        std::string name;
        std::optional<std::string> result;
    };
    const Case cases[] = {
        {"plain", "photo.jpg", "photo.jpg"},
        {"solidus path", "a/b/c.txt", "c.txt"},
        {"reverse solidus path", "a\\b\\c.txt", "c.txt"},
        {"drive letter path", "C:\\Users\\me\\c.txt", "c.txt"},
        {"mixed separators, last wins", "a\\b/c\\d.txt", "d.txt"},
        {"ends in solidus", "dir/", std::nullopt},
        {"ends in reverse solidus", "dir\\", std::nullopt},
        {"decoded %2F", "dir/file.txt", "file.txt"},
        {"replacement characters stay", "a" + fffd + ".txt", "a" + fffd + ".txt"},
        {"empty", "", std::nullopt},
        {"only spaces and tabs", "  \t \t", std::nullopt},
        {"only control characters", std::string("\x01\x02\x7f", 3), std::nullopt},
        {"dot", ".", std::nullopt},
        {"dot dot", "..", std::nullopt},
        {"dot dot with spaces", " .. ", std::nullopt},
        {"dot dot after a separator", "a/..", std::nullopt},
        {"three dots pass", "...", "..."},
        {"hidden name passes", ".hidden", ".hidden"},
        {"line feed inside", "line\ntwo.txt", "linetwo.txt"},
        {"tab inside", "a\tb", "ab"},
        {"U+0085 inside is a control character", "a\xC2\x85" "b", "ab"},
        {"U+200B and U+202E stay", "a\xE2\x80\x8B\xE2\x80\xAE" "b", "a\xE2\x80\x8B\xE2\x80\xAE" "b"},
        {"outer spaces go, inner stay", "  my file.txt  ", "my file.txt"},
        {"spaces uncovered by control characters", "\x01  my file.txt \x02", "my file.txt"},
        {"ideographic space trimmed", "\xE3\x80\x80" "a\xE3\x80\x80", "a"},
        {"characters other systems refuse pass", "a:b*c?\"<>|", "a:b*c?\"<>|"},
        {"reserved device name passes", "CON", "CON"},
        {"200 letters keep 180", repeat(cyrillic, 200), repeat(cyrillic, 180)},
        {"180 characters stay whole", repeat("x", 180), repeat("x", 180)},
        {"space as 180th character stays", repeat("x", 179) + " tail", repeat("x", 179) + " "},
        {"invalid bytes count as one character each", repeat("\xFF", 200), repeat(fffd, 180)},
    };
    // Measured as Windows measures a name, where 180 characters always fit: the cut at 180
    // characters is what shows here.
    for (const Case& c : cases) {
        EXPECT_EQ(sanitize_file_name(c.name, utf16_names), c.result) << c.label;
    }
}

TEST(SanitizeFileName, LongNamesFitWhatTheFileSystemAllows) {
    const std::string ya = "\xD1\x8F";             // two bytes
    const std::string wen = "\xE6\x96\x87";         // three bytes
    const std::string smile = "\xF0\x9F\x98\x80";  // four bytes, two UTF-16 units
    struct Case {
        const char* label;
        std::string name;
        NameLimit limit;
        std::string result;
    };
    const Case cases[] = {
        {"fits: stays as it is", repeat(ya, 125) + ".txt", utf8_names, repeat(ya, 125) + ".txt"},
        {"256 bytes: the stem is cut, the extension kept", repeat(ya, 126) + ".txt", utf8_names,
         repeat(ya, 125) + ".txt"},
        {"cut between characters, not inside one", repeat(smile, 64), utf8_names, repeat(smile, 63)},
        {"three-byte letters", repeat(wen, 86), utf8_names, repeat(wen, 85)},
        {"200 letters keep what fits 255 bytes", repeat(ya, 200), utf8_names, repeat(ya, 127)},
        {"an extension longer than the room is cut like the rest", "a." + repeat(ya, 300), utf8_names,
         "a." + repeat(ya, 126)},
        {"UTF-16 units: a pair for each emoji", repeat(smile, 130), utf16_names, repeat(smile, 127)},
        {"UTF-16 units: 180 letters fit", repeat(ya, 200), utf16_names, repeat(ya, 180)},
    };
    for (const Case& c : cases) {
        const auto clean = sanitize_file_name(c.name, c.limit);
        ASSERT_TRUE(clean) << c.label;
        EXPECT_EQ(*clean, c.result) << c.label;
        EXPECT_LE(name_units(*clean, c.limit), 255u) << c.label;
    }
}

TEST(WindowsFileName, NothingWindowsReadsAsAnotherThingIsLeft) {
    const std::string ya = "\xD1\x8F";  // one UTF-16 unit
    struct Case {
        const char* label;
        std::string name;
        std::string stored;
    };
    const Case cases[] = {
        {"plain", "photo.jpg", "photo.jpg"},
        {"letters of any script", ya + " " + ya + ".txt", ya + " " + ya + ".txt"},
        {"a stream of another file", "photo.jpg:x", "photo.jpg_x"},
        {"a stream with its type", "photo.jpg:x:$DATA", "photo.jpg_x_$DATA"},
        {"characters Windows refuses", "a<b>c\"d|e?f*g.txt", "a_b_c_d_e_f_g.txt"},
        {"control characters", std::string("a\x01" "b\x1f" "c"), "a_b_c"},
        {"a trailing dot", "a.txt.", "a.txt_"},
        {"trailing dots and spaces", "report. . ", "report____"},
        {"only dots", "...", "___"},
        {"inner dots and spaces stay", "a. b .c", "a. b .c"},
        {"a device", "NUL", "_NUL"},
        {"a device in any case", "cOn", "_cOn"},
        {"a device with an extension", "nul.txt", "_nul.txt"},
        {"a device with two extensions", "AUX.tar.gz", "_AUX.tar.gz"},
        {"a device with spaces before the dot", "PRN  .txt", "_PRN  .txt"},
        {"a device with a trailing dot", "CON.", "CON_"},
        {"a serial port", "COM1.log", "_COM1.log"},
        {"port 0", "lpt0", "_lpt0"},
        {"a printer port with a superscript digit", "LPT\xC2\xB9.txt", "_LPT\xC2\xB9.txt"},
        {"the console's own names", "CONOUT$", "_CONOUT$"},
        {"a device after a stream's colon", "photo:NUL", "photo_NUL"},
        {"longer than a device", "CONSOLE.txt", "CONSOLE.txt"},
        {"a port number of two digits", "COM10", "COM10"},
        {"a device name after the first dot", "a.CON", "a.CON"},
        {"a device with a colon", "NUL:", "NUL_"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(windows_file_name(c.name, utf16_names), c.stored) << c.label;
    }

    // The mark in front of a device name that already fills the limit costs its stem a
    // character, not its extension.
    const std::string longest = "NUL." + repeat("x", 249) + ".y";  // 255 units
    EXPECT_EQ(windows_file_name(longest, utf16_names), "_NUL." + repeat("x", 248) + ".y");
}

TEST(StripControlChars, RemovesExactlyCc) {
    std::string all;
    for (char32_t c = 0; c <= 0xA0; ++c) append_utf8(all, c);
    std::string expected;
    for (char32_t c = 0x20; c <= 0x7E; ++c) append_utf8(expected, c);
    append_utf8(expected, 0xA0);
    EXPECT_EQ(strip_control_chars(all), expected);
}

class UniqueTargetPath : public ::testing::Test {
protected:
    void SetUp() override {
        // A name of this run's own: another run of the same test (the sanitizer build's, a
        // second checkout's) may share the temporary folder at the same moment.
        dir_ = fs::temp_directory_path() /
               ("korvelund-file-names-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                "-" + new_token().substr(0, 8));
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Names are UTF-8, which a narrow path on Windows is not.
    fs::path in_dir(const std::string& name) const { return dir_ / fs::path(std::u8string(name.begin(), name.end())); }
    void touch(const std::string& name) const { std::ofstream(in_dir(name)).put('x'); }
    std::string pick(const std::string& name, NameRules rules = platform_name_rules) const {
        const fs::path chosen = unique_target_path(dir_, name, rules).value();
        EXPECT_EQ(chosen.parent_path(), dir_);
        EXPECT_FALSE(fs::exists(chosen)) << chosen;
        const std::u8string chosen_name = chosen.filename().u8string();
        return std::string(chosen_name.begin(), chosen_name.end());
    }

    fs::path dir_;
};

TEST_F(UniqueTargetPath, NumbersCollisionsBeforeTheExtension) {
    struct Case {
        std::vector<std::string> present;
        std::string name;
        std::string chosen;
    };
    const Case cases[] = {
        {{}, "photo.jpg", "photo.jpg"},
        {{"photo.jpg"}, "photo.jpg", "photo (1).jpg"},
        {{"photo.jpg", "photo (1).jpg"}, "photo.jpg", "photo (2).jpg"},
        {{"photo.jpg", "photo (2).jpg"}, "photo.jpg", "photo (1).jpg"},
        {{"archive.tar.gz"}, "archive.tar.gz", "archive.tar (1).gz"},
        {{"report"}, "report", "report (1)"},
        {{".profile"}, ".profile", ".profile (1)"},
#ifndef _WIN32  // Windows keeps no dot at the end of a name; its own rule is tested below.
        {{"report."}, "report.", "report (1)."},
        {{"..."}, "...", ".. (1)."},
#endif
    };
    for (const Case& c : cases) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        for (const std::string& name : c.present) touch(name);
        EXPECT_EQ(pick(c.name), c.chosen) << c.name;
    }
}

TEST_F(UniqueTargetPath, WindowsRulesStoreTheWindowsNameAndNumberIt) {
    const NameRules windows{utf16_names, true};
    EXPECT_EQ(pick("photo.jpg:x", windows), "photo.jpg_x");
    EXPECT_EQ(pick("NUL", windows), "_NUL");
    touch("_nul.txt");
    touch("a.txt_");
    EXPECT_EQ(pick("nul.txt", windows), "_nul (1).txt");
    EXPECT_EQ(pick("a.txt.", windows), "a (1).txt_");
#ifndef _WIN32
    // Linux stores every one of these names as it is.
    const NameRules linux_rules{utf8_names, false};
    for (const std::string name : {"photo.jpg:x", "NUL", "a<b>c\"d|e?f*g.txt", "a.txt.", "..."}) {
        EXPECT_EQ(pick(name, linux_rules), name);
    }
#endif
}

TEST_F(UniqueTargetPath, AnyEntryTakesAName) {
    fs::create_directory(dir_ / "photo.jpg");
    EXPECT_EQ(pick("photo.jpg"), "photo (1).jpg");

#ifndef _WIN32  // MinGW's C++ library makes no links.
    // A link takes its name whether or not its target exists: a dangling link that passed
    // for free would be written through, to wherever it leads.
    touch("target");
    fs::create_symlink(dir_ / "target", dir_ / "live");
    fs::create_symlink(dir_ / "missing", dir_ / "dangling");
    EXPECT_EQ(unique_target_path(dir_, "live")->filename(), "live (1)");
    EXPECT_EQ(unique_target_path(dir_, "dangling")->filename(), "dangling (1)");
#endif
}

TEST_F(UniqueTargetPath, ANumberedNameStillFitsTheFileSystem) {
    // The longest name that fits, taken: its numbered name cuts the stem, not the number
    // or the extension, and can be created. (ASCII, so that wine without a matching
    // locale makes it too; the cut between multibyte characters is the sanitiser's test.)
    const std::string stem(platform_name_limit.units - 4, 'x');
    const std::string name = stem + ".txt";
    touch(name);
    const std::string chosen = pick(name);
    EXPECT_TRUE(chosen.ends_with(" (1).txt")) << chosen;
    EXPECT_LE(name_units(chosen, platform_name_limit), platform_name_limit.units);
    EXPECT_TRUE(stem.starts_with(chosen.substr(0, chosen.size() - 8)));
    EXPECT_TRUE(std::ofstream(in_dir(chosen)).put('x')) << "the numbered name can be created";
}

#ifndef _WIN32  // Windows answers both queries as for a missing entry; the create then fails.
TEST_F(UniqueTargetPath, AQueryThatFailsMakesNoNameFree) {
    // Only "no such entry" means free: a name the file system refuses, or a folder that is
    // a file, tells nothing.
    EXPECT_EQ(unique_target_path(dir_, std::string(300, 'x')), std::nullopt);
    touch("plain-file");
    EXPECT_EQ(unique_target_path(dir_ / "plain-file", "photo.jpg"), std::nullopt);
}
#endif

TEST_F(UniqueTargetPath, MissingFolderGivesThePlainName) {
    EXPECT_EQ(unique_target_path(dir_ / "absent", "photo.jpg"), dir_ / "absent" / "photo.jpg");
}

TEST_F(UniqueTargetPath, AllNumberedNamesTakenFallsBackToAFreeTimedName) {
    touch("a.txt");
    for (int n = 1; n <= 9999; ++n) touch("a (" + std::to_string(n) + ").txt");

    const std::string first = pick("a.txt");
    ASSERT_TRUE(first.starts_with("a-")) << first;
    EXPECT_EQ(first.find('.'), std::string::npos) << first;  // the fallback carries no extension

    // A second upload in the same second must not land on the first one's file.
    touch(first);
    const std::string second = pick("a.txt");
    EXPECT_NE(second, first);
    EXPECT_TRUE(second.starts_with("a-")) << second;
}

}  // namespace
}  // namespace korvelund
