// The packed page files: what the build packs, how keys match, and how lookup decodes.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "embedded_assets.hpp"

namespace korvelund {
// Packed by the build from tests/app/fixtures/page.
EmbeddedAssetTable fixture_asset_table();
}  // namespace korvelund

namespace {

namespace fs = std::filesystem;
using korvelund::AssetEntry;
using korvelund::EmbeddedAssetTable;
using Bytes = std::vector<std::uint8_t>;

Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every file under a folder, keyed as the table keys it.
std::map<std::string, Bytes> files_under(const fs::path& folder) {
    std::map<std::string, Bytes> files;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (entry.is_regular_file()) {
            files["/" + entry.path().lexically_relative(folder).generic_string()] = read_file(entry.path());
        }
    }
    return files;
}

// The table holds exactly the folder's files, in byte order of their keys, and each
// decodes to the file's bytes.
void expect_table_matches_folder(const EmbeddedAssetTable& table, const fs::path& folder) {
    const std::map<std::string, Bytes> files = files_under(folder);
    const auto listed = table.list_assets();
    std::vector<std::string> keys;
    for (const auto& [key, stored] : listed) {
        keys.emplace_back(key);
        EXPECT_FALSE(stored.empty()) << key;
    }
    std::vector<std::string> expected_keys;
    for (const auto& [key, bytes] : files) {
        expected_keys.push_back(key);
    }
    EXPECT_EQ(keys, expected_keys);  // std::map orders by bytes, as the table must
    for (const auto& [key, bytes] : files) {
        const std::optional<Bytes> decoded = table.lookup_asset(key);
        ASSERT_TRUE(decoded.has_value()) << key;
        EXPECT_EQ(*decoded, bytes) << key;
    }
}

const fs::path source_dir = KORVELUND_SOURCE_DIR;

TEST(EmbeddedAssets, ProgramTableHoldsThePageFolder) {
    const EmbeddedAssetTable table = korvelund::embedded_asset_table();
    expect_table_matches_folder(table, source_dir / "apps/desktop/ui");
    EXPECT_TRUE(table.lookup_asset("/index.html").has_value());
    EXPECT_TRUE(table.lookup_asset("/assets/icon.png").has_value());
}

// Hidden files, any depth, an empty file, a name with a space and non-ASCII bytes next
// to a digit (an escaping trap in generated literals), and shared streams.
TEST(EmbeddedAssets, PackerTakesEveryFileAndSharesIdenticalStreams) {
    const EmbeddedAssetTable table = korvelund::fixture_asset_table();
    expect_table_matches_folder(table, source_dir / "tests/app/fixtures/page");

    const auto listed = table.list_assets();
    auto stored_of = [&](std::string_view key) {
        const auto it = std::find_if(listed.begin(), listed.end(), [&](const auto& e) { return e.first == key; });
        return it == listed.end() ? std::span<const std::uint8_t>{} : it->second;
    };
    // Three files with the same contents point to one stored stream.
    EXPECT_EQ(stored_of("/.hidden").data(), stored_of("/deep/er/same.txt").data());
    EXPECT_EQ(stored_of("/.hidden").data(), stored_of("/deep/._same.txt").data());
    EXPECT_NE(stored_of("/.hidden").data(), stored_of("/index.html").data());
    EXPECT_EQ(table.lookup_asset("/assets/empty.bin"), Bytes{});
}

TEST(EmbeddedAssets, KeysMatchExactlyByteForByte) {
    const EmbeddedAssetTable table = korvelund::embedded_asset_table();
    const char* const missing[] = {
        "/Index.html", "/INDEX.HTML", "index.html", "/index.htm", "/index.html/", "/index.html ", "//index.html",
        "/./index.html", "\\assets\\icon.png", "/assets\\icon.png", "assets/icon.png", "/", "",
    };
    for (const char* key : missing) {
        EXPECT_EQ(table.lookup_asset(key), std::nullopt) << key;
    }
    EXPECT_EQ(table.lookup_asset(std::string_view("/index.html\0", 12)), std::nullopt);
    EXPECT_EQ(korvelund::fixture_asset_table().lookup_asset("/upper.txt"), std::nullopt);
    EXPECT_TRUE(korvelund::fixture_asset_table().lookup_asset("/Upper.txt").has_value());
}

TEST(EmbeddedAssets, EveryLookupDecodesIntoItsOwnBuffer) {
    const EmbeddedAssetTable table = korvelund::embedded_asset_table();
    std::optional<Bytes> first = table.lookup_asset("/index.html");
    const std::optional<Bytes> second = table.lookup_asset("/index.html");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(*first, *second);
    EXPECT_NE(first->data(), second->data());
    // Changing one buffer touches neither the other nor the table.
    (*first)[0] ^= 0xff;
    EXPECT_EQ(table.lookup_asset("/index.html"), second);
}

TEST(EmbeddedAssets, StreamThatDoesNotDecodeGivesNothing) {
    // A valid stream to break in different ways.
    const auto listed = korvelund::embedded_asset_table().list_assets();
    const auto it = std::find_if(listed.begin(), listed.end(), [](const auto& e) { return e.first == "/index.html"; });
    ASSERT_NE(it, listed.end());
    const Bytes good(it->second.begin(), it->second.end());
    ASSERT_GT(good.size(), 16u);

    Bytes truncated(good.begin(), good.end() - 8);
    Bytes trailing = good;
    trailing.push_back(0);
    Bytes garbage = good;
    for (std::size_t i = 0; i < garbage.size(); i += 3) {
        garbage[i] ^= 0x5a;
    }
    const Bytes not_brotli = {'<', 'h', 't', 'm', 'l', '>', 0xff, 0xff, 0xff, 0xff};
    const Bytes empty;

    const AssetEntry entries[] = {
        {"/empty", empty}, {"/garbage", garbage}, {"/good", good}, {"/not-brotli", not_brotli},
        {"/trailing", trailing}, {"/truncated", truncated},
    };
    const EmbeddedAssetTable table{std::span<const AssetEntry>(entries)};
    EXPECT_TRUE(table.lookup_asset("/good").has_value());
    for (const char* key : {"/empty", "/garbage", "/not-brotli", "/trailing", "/truncated"}) {
        EXPECT_EQ(table.lookup_asset(key), std::nullopt) << key;
    }
}

TEST(EmbeddedAssets, HasNoContentSecurityHashesAndRejectsAnUnsortedIndex) {
    const EmbeddedAssetTable table = korvelund::embedded_asset_table();
    EXPECT_TRUE(table.page_csp_hashes("/index.html").empty());

    const Bytes stream = {0x06};
    const AssetEntry unsorted[] = {{"/b", stream}, {"/a", stream}};
    const AssetEntry twice[] = {{"/a", stream}, {"/a", stream}};
    EXPECT_THROW(EmbeddedAssetTable{std::span<const AssetEntry>(unsorted)}, std::invalid_argument);
    EXPECT_THROW(EmbeddedAssetTable{std::span<const AssetEntry>(twice)}, std::invalid_argument);
}

}  // namespace
