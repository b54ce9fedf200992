// The program's identity and window, compiled in.
#include "app_context.hpp"

#include <memory>
#include <string>
#include <utility>

#include "window_icon.hpp"

namespace korvelund {

shell::WindowDescription main_window_description() {
    shell::WindowDescription window;
    window.label = "main";
    window.url = "index.html";
    window.title = std::string(product_name);
    window.width = 420.0;
    window.height = 700.0;
    window.min_width = 380.0;
    window.min_height = 620.0;
    window.center = true;
    // Only macOS honours these two; the page keeps a band free for the overlaid buttons.
    window.hidden_title = true;
    window.title_bar_style = shell::TitleBarStyle::overlay;
    window.use_https_scheme = false;
    return window;
}

shell::ProductConfig product_config() {
    shell::ProductConfig config;
    config.product_name = std::string(product_name);
    config.version = std::string(product_version);
    config.identifier = std::string(product_identifier);
    config.windows = {main_window_description()};
    config.page_folder = "../ui";
    config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                           "icons/icon.ico"};
    config.with_global_api = true;
    config.csp = std::nullopt;
    return config;
}

shell::ProductInfo product_info() {
    shell::ProductInfo info;
    info.name = std::string(product_name);
    // The constant is a valid version; a failure here is a broken build, not a user error.
    info.version = shell::parse_semantic_version(product_version).value();
    info.authors = "";
    info.description = "";
    info.binary_name = std::string(binary_name);
    return info;
}

namespace {

std::optional<shell::Icon> default_window_icon(const EmbeddedAssetTable& assets) {
    const std::optional<std::vector<std::uint8_t>> png = assets.lookup_asset(window_icon_key);
    std::optional<std::span<const std::uint8_t>> bytes;
    if (png) {
        bytes = std::span<const std::uint8_t>(*png);
    }
    std::optional<RgbaImage> image = load_window_icon(bytes);
    if (!image) {
        return std::nullopt;
    }
    return shell::Icon{image->width, image->height, std::move(image->rgba)};
}

}  // namespace

shell::AppContext build_app_context(EmbeddedAssetTable assets) {
    shell::AppContext context;
    context.config = product_config();
    context.default_window_icon = default_window_icon(assets);
    context.assets = std::make_unique<EmbeddedAssetTable>(std::move(assets));
    context.product_info = product_info();
    // No grant: the program's own commands are outside the shell's permission check, and
    // every command of the shell itself is refused.
    context.access_control = shell::default_access_control(shell::GrantSet{});
    context.global_api_scripts = std::vector<std::string>{shell::global_api_script()};
    return context;
}

}  // namespace korvelund
