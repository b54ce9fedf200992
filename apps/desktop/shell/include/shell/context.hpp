// What a program hands the shell to run: its configuration, window description, page
// files, icon, product information, access control and the global script API.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvelund::shell {

enum class TitleBarStyle { visible, transparent, overlay };

// One window. Settings that act on macOS only are carried and ignored here.
struct WindowDescription {
    std::string label = "main";
    std::string url = "index.html";  // a path into the page files
    std::string title = "korvelund shell";
    double width = 800.0;
    double height = 600.0;
    std::optional<double> min_width, min_height, max_width, max_height;
    std::optional<double> x, y;
    bool center = false;
    bool create_at_start = true;
    bool visible = true, focus = true, focusable = true;
    bool decorations = true;
    bool resizable = true, maximizable = true, minimizable = true, closable = true;
    bool fullscreen = false, maximized = false, transparent = false;
    bool always_on_top = false, always_on_bottom = false, skip_taskbar = false, shadow = true;
    bool file_drop = true, link_previews = true;
    bool hidden_title = false;                           // macOS only
    TitleBarStyle title_bar_style = TitleBarStyle::visible;  // macOS only
    bool use_https_scheme = false;  // the internal origin's scheme on platforms that honour it
};

struct ProductConfig {
    std::optional<std::string> product_name;
    std::optional<std::string> version;
    std::string identifier;
    std::vector<WindowDescription> windows;
    std::filesystem::path page_folder;
    std::vector<std::filesystem::path> bundle_icons;
    bool with_global_api = false;
    std::optional<std::string> csp;
};

struct SemanticVersion {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre_release;
    std::string build;
};

// "MAJOR.MINOR.PATCH[-PRE][+BUILD]"; nullopt when the text is not such a version.
std::optional<SemanticVersion> parse_semantic_version(std::string_view text);

struct ProductInfo {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string binary_name;
};

struct Icon {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom
};

// The page files, served by the shell under its internal origin.
class AssetProvider {
public:
    virtual ~AssetProvider() = default;
    virtual void setup() {}
    // The decoded file for a key such as "/index.html", or nullopt.
    virtual std::optional<std::vector<std::uint8_t>> lookup_asset(std::string_view key) const = 0;
    virtual std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_assets() const = 0;
    virtual std::vector<std::string> page_csp_hashes(std::string_view key) const = 0;
};

// Which of the shell's own commands the page may call. The program's own commands are
// never under this control.
struct GrantSet {
    std::set<std::string> allow;
    std::set<std::string> deny;
};

struct AccessControl {
    std::vector<std::string> manifests;  // the shell's own command names (built in)
    GrantSet grants;
};

AccessControl default_access_control(GrantSet grants);

// The shell's global script API, installed before the page's own script runs.
std::string global_api_script();

struct AppContext {
    ProductConfig config;
    std::unique_ptr<AssetProvider> assets;
    std::optional<Icon> default_window_icon;
    ProductInfo product_info;
    AccessControl access_control;
    std::optional<std::vector<std::string>> global_api_scripts;
};

}  // namespace korvelund::shell
