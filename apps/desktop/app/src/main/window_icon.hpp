// The default window icon as RGBA pixels. Linux decodes the 256-pixel PNG packed with
// the page files; Windows loads the executable's own icon resource at the system's
// large-icon size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace korvelund {

// The resource number of the application icon group in the Windows executable.
inline constexpr int application_icon_resource = 32512;

struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> rgba;  // width * height * 4 bytes, rows top to bottom, not premultiplied
};

// The window icon, or nullopt when it cannot be had (the window then opens without one).
// embedded_png is the packed "/assets/icon.png" when present; the Windows body ignores it.
std::optional<RgbaImage> load_window_icon(std::optional<std::span<const std::uint8_t>> embedded_png);

}  // namespace korvelund
