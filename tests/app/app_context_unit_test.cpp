// The compiled-in identity, the window description and the default window icon.
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app_context.hpp"
#include "embedded_assets.hpp"
#include "window_icon.hpp"

namespace {

namespace fs = std::filesystem;
using korvelund::shell::TitleBarStyle;
using korvelund::shell::WindowDescription;
using Bytes = std::vector<std::uint8_t>;

// KORVELUND_SOURCE_DIR is a macro, so files are read from the source tree whatever the working
// folder is.
const fs::path source_dir = KORVELUND_SOURCE_DIR;

// A missing or unreadable file gives an empty vector rather than an error, so callers must check
// for emptiness.
Bytes read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// These are little-endian reads. The top byte is cast first because a byte of 0x80 or more shifted
// left by 24 as an int would overflow; the lower bytes promote to int and fit.
std::uint32_t le32(const Bytes& b, std::size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}
// For example, bytes 6 and 0 read as 6.
std::uint16_t le16(const Bytes& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

TEST(AppContext, CarriesTheProgramsIdentity) {
    // The context is built from the compiled-in asset table, the same one the other tests use.
    const korvelund::shell::AppContext context = korvelund::build_app_context(korvelund::embedded_asset_table());
    const auto& config = context.config;
    EXPECT_EQ(config.product_name, "Korvelund");
    EXPECT_EQ(config.version, "0.7.1");
    EXPECT_EQ(config.identifier.size(), 21u);
    EXPECT_EQ(config.identifier, "org.korvelund.desktop");
    EXPECT_EQ(config.page_folder, fs::path("../ui"));
    EXPECT_EQ(config.bundle_icons, (std::vector<fs::path>{"icons/32x32.png", "icons/128x128.png",
                                                          "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"}));
    EXPECT_TRUE(config.with_global_api);
    EXPECT_EQ(config.csp, std::nullopt);
    ASSERT_EQ(config.windows.size(), 1u);

    const auto& info = context.product_info;
    EXPECT_EQ(info.name, "Korvelund");
    // The parsed version agrees with config.version "0.7.1" and has no pre-release or build part.
    EXPECT_EQ(info.version.major, 0u);
    EXPECT_EQ(info.version.minor, 7u);
    EXPECT_EQ(info.version.patch, 1u);
    EXPECT_EQ(info.version.pre_release, "");
    EXPECT_EQ(info.version.build, "");
    EXPECT_EQ(info.authors, "");
    EXPECT_EQ(info.description, "");
    EXPECT_EQ(info.binary_name, "korvelund");

    // No grant at all: the shell's own commands stay refused.
    const auto expected_access = korvelund::shell::default_access_control({});
    // The grants are checked to be empty directly, while only the manifests are compared with what
    // default_access_control gives for an empty list.
    EXPECT_TRUE(context.access_control.grants.allow.empty());
    EXPECT_TRUE(context.access_control.grants.deny.empty());
    EXPECT_EQ(context.access_control.manifests, expected_access.manifests);
    // With with_global_api set, exactly one injected script is expected, equal to the text of
    // global_api_script.
    EXPECT_EQ(context.global_api_scripts, std::vector<std::string>{korvelund::shell::global_api_script()});

    ASSERT_NE(context.assets, nullptr);
    // The embedded index page must match the file in the source tree byte for byte.
    EXPECT_EQ(context.assets->lookup_asset("/index.html"), read_file(source_dir / "apps/desktop/ui/index.html"));
}

TEST(AppContext, WindowDiffersFromTheShellsDefaultsOnlyWhereItMust) {
    // windows.at(0) throws, failing the test, rather than reading past an empty list.
    const WindowDescription window = korvelund::build_app_context(korvelund::embedded_asset_table()).config.windows.at(0);
    WindowDescription expected;  // the shell's defaults...
    // ...with the program's own settings.
    expected.label = "main";
    expected.url = "index.html";
    expected.title = "Korvelund";
    expected.width = 420.0;
    expected.height = 700.0;
    expected.min_width = 380.0;
    expected.min_height = 620.0;
    expected.center = true;
    expected.hidden_title = true;
    expected.title_bar_style = TitleBarStyle::overlay;
    expected.use_https_scheme = false;

// Fields not set above, such as max_width, x and focus, must keep the WindowDescription defaults.
// Each field is compared on its own, and #name puts its name into any failure message.
#define EXPECT_FIELD(name) EXPECT_EQ(window.name, expected.name) << #name
    EXPECT_FIELD(label);
    EXPECT_FIELD(url);
    EXPECT_FIELD(title);
    EXPECT_FIELD(width);
    EXPECT_FIELD(height);
    EXPECT_FIELD(min_width);
    EXPECT_FIELD(min_height);
    EXPECT_FIELD(max_width);
    EXPECT_FIELD(max_height);
    EXPECT_FIELD(x);
    EXPECT_FIELD(y);
    EXPECT_FIELD(center);
    EXPECT_FIELD(create_at_start);
    EXPECT_FIELD(visible);
    EXPECT_FIELD(focus);
    EXPECT_FIELD(focusable);
    EXPECT_FIELD(decorations);
    EXPECT_FIELD(resizable);
    EXPECT_FIELD(maximizable);
    EXPECT_FIELD(minimizable);
    EXPECT_FIELD(closable);
    EXPECT_FIELD(fullscreen);
    EXPECT_FIELD(maximized);
    EXPECT_FIELD(transparent);
    EXPECT_FIELD(always_on_top);
    EXPECT_FIELD(always_on_bottom);
    EXPECT_FIELD(skip_taskbar);
    EXPECT_FIELD(shadow);
    EXPECT_FIELD(file_drop);
    EXPECT_FIELD(link_previews);
    EXPECT_FIELD(hidden_title);
    EXPECT_FIELD(title_bar_style);
    EXPECT_FIELD(use_https_scheme);
#undef EXPECT_FIELD
}

// The .ico the executable carries, its 256-pixel image, the packed page icon and the file
// on disk are one and the same picture, and the window icon is that picture decoded.
TEST(AppContext, WindowIconIsTheEmbeddedIconDecoded) {
    const Bytes on_disk = read_file(source_dir / "apps/desktop/ui/assets/icon.png");
    // An empty result means the file was not found, since read_file does not fail.
    ASSERT_FALSE(on_disk.empty());
    // The packed copy under /assets/icon.png must match the file.
    EXPECT_EQ(korvelund::embedded_asset_table().lookup_asset("/assets/icon.png"), on_disk);

    // The .ico: six 32-bit PNG images, 16, 24, 32, 48, 64 and 256 (stored as 0) pixels.
    const Bytes ico = read_file(source_dir / "apps/desktop/app/icons/icon.ico");
    // A 6-byte header plus six 16-byte directory entries, 102 bytes in all, is the least the loop
    // below reads.
    ASSERT_GE(ico.size(), 6u + 6 * 16);
    // The header holds a reserved word of 0, the type 1 for an icon, and then the image count. The
    // count is asserted as 6 because the loop indexes six entries.
    EXPECT_EQ(le16(ico, 0), 0);
    EXPECT_EQ(le16(ico, 2), 1);
    ASSERT_EQ(le16(ico, 4), 6);
    const int sizes[] = {16, 24, 32, 48, 64, 256};
    Bytes image_256;
    for (int i = 0; i < 6; ++i) {
        // Entry i starts after the header: i = 5 gives 6 + 80 = 86.
        const std::size_t entry = 6 + 16 * static_cast<std::size_t>(i);
        // Width and height are single bytes, so 256 is stored as 256 % 256 = 0.
        EXPECT_EQ(ico[entry], sizes[i] % 256) << i;
        EXPECT_EQ(ico[entry + 1], sizes[i] % 256) << i;
        // Bits per pixel sit at offset 6 of the entry, the image size at 8, and its offset in the
        // file at 12.
        EXPECT_EQ(le16(ico, entry + 6), 32) << i;
        const std::uint32_t bytes = le32(ico, entry + 8);
        const std::uint32_t offset = le32(ico, entry + 12);
        // The check is done in std::size_t so that offset plus size cannot wrap around in 32 bits
        // before the comparison.
        ASSERT_LE(std::size_t{offset} + bytes, ico.size()) << i;
        const Bytes image(ico.begin() + offset, ico.begin() + offset + bytes);
        // Bytes 1 to 3 spell PNG in every PNG image's signature.
        EXPECT_TRUE(image.size() > 8 && image[1] == 'P' && image[2] == 'N' && image[3] == 'G') << i;
        if (sizes[i] == 256) {
            image_256 = image;
        }
    }
    // The 256-pixel entry must be the same bytes as icon.png.
    EXPECT_EQ(image_256, on_disk);

    const auto context = korvelund::build_app_context(korvelund::embedded_asset_table());
    // The context's icon must be 256 by 256 and equal, pixel for pixel, to a fresh decode of
    // icon.png.
    ASSERT_TRUE(context.default_window_icon.has_value());
    const auto& icon = *context.default_window_icon;
    const auto decoded = korvelund::load_window_icon(std::span<const std::uint8_t>(on_disk));
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(icon.width, 256u);
    EXPECT_EQ(icon.height, 256u);
    EXPECT_EQ(icon.rgba, decoded->rgba);

    // The picture itself: a transparent margin, blue-violet above, teal below, a white pin.
    auto pixel = [&](std::uint32_t x, std::uint32_t y) {
        // Rows are icon.width pixels of four bytes each: pixel (128, 28) starts at (28 * 256 +
        // 128) * 4 = 29184.
        const std::size_t at = (std::size_t{y} * icon.width + x) * 4;
        return std::vector<int>{icon.rgba[at], icon.rgba[at + 1], icon.rgba[at + 2], icon.rgba[at + 3]};
    };
    // These three points, a corner and two near the edges, fall in the transparent margin and have
    // alpha 0.
    EXPECT_EQ(pixel(0, 0)[3], 0);
    EXPECT_EQ(pixel(12, 128)[3], 0);
    EXPECT_EQ(pixel(128, 243)[3], 0);
    const auto top = pixel(128, 28);
    EXPECT_EQ(top[3], 255);
    EXPECT_GT(top[2], top[1]);  // more blue than green
    EXPECT_GT(top[0], top[1]);  // with red in it: violet
    const auto bottom = pixel(60, 226);
    EXPECT_EQ(bottom[3], 255);
    EXPECT_GT(bottom[1], bottom[0] + 60);  // green and blue well above red: teal
    EXPECT_GT(bottom[2], bottom[0] + 60);
    // This is a point on the pin, where every channel must be above 240.
    const auto pin = pixel(128, 180);
    EXPECT_GT(pin[0], 240);
    EXPECT_GT(pin[1], 240);
    EXPECT_GT(pin[2], 240);
}

TEST(AppContext, MissingOrBrokenIconLeavesTheWindowWithoutOne) {
    // A table without the icon: the context is built all the same.
    const auto listed = korvelund::embedded_asset_table().list_assets();
    // This builds a one-entry table that holds the first listed asset's bytes under /index.html
    // and has no icon entry.
    const korvelund::AssetEntry entries[] = {{"/index.html", listed.at(0).second}};
    const auto context = korvelund::build_app_context(korvelund::EmbeddedAssetTable{std::span(entries)});
    // Without /assets/icon.png the icon is nullopt, yet the window list and the asset table are
    // still there.
    EXPECT_EQ(context.default_window_icon, std::nullopt);
    EXPECT_EQ(context.config.windows.size(), 1u);
    EXPECT_NE(context.assets, nullptr);

    // These are bytes that load_window_icon must refuse.
    const Bytes not_png = {0x89, 'P', 'N', 'G', 0x0d, 0x0a, 0x1a, 0x0a, 1, 2, 3};
    EXPECT_EQ(korvelund::load_window_icon(std::span<const std::uint8_t>(not_png)), std::nullopt);
    // An absent image, passed as nullopt, also gives no icon.
    EXPECT_EQ(korvelund::load_window_icon(std::nullopt), std::nullopt);
}

}  // namespace
