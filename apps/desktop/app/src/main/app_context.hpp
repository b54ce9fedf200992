// The program's fixed identity, its one window and the page files, assembled into the
// context the shell runs.
#pragma once

#include <string_view>

#include "embedded_assets.hpp"
#include "shell/context.hpp"

namespace korvelund {

inline constexpr std::string_view product_name = "Korvelund";
inline constexpr std::string_view product_version = "0.7.1";
// Stable: it names the browser view's data folder.
inline constexpr std::string_view product_identifier = "org.korvelund.desktop";
inline constexpr std::string_view binary_name = "korvelund";
inline constexpr std::string_view window_icon_key = "/assets/icon.png";

// The window "main": the page "index.html", 420 x 700, no smaller than 380 x 620, centred.
shell::WindowDescription main_window_description();

// The product configuration, with main_window_description() as its only window.
shell::ProductConfig product_config();

shell::ProductInfo product_info();

// Everything the shell needs to run the program. The table moves into the context; the
// window icon is decoded from it (on Windows it comes from the executable's resources),
// and a missing icon leaves the context without one.
shell::AppContext build_app_context(EmbeddedAssetTable assets);

}  // namespace korvelund
