// Windows: the window icon is the executable's icon group 32512, loaded at the system's
// large-icon size and read back as RGBA.
#include "window_icon.hpp"

#include <windows.h>

namespace korvelund {

namespace {

// Returns 32 whenever GetSystemMetrics gives zero or less, so the requested icon size is always
// positive.
int metric_or_32(int index) {
    const int value = GetSystemMetrics(index);
    return value > 0 ? value : 32;
}

// Releases what GetIconInfo hands out.
struct IconBitmaps {
    // Filled by GetIconInfo; the destructor deletes both bitmaps on every return path of
    // icon_to_rgba, the early ones included.
    ICONINFO info{};
    ~IconBitmaps() {
        if (info.hbmColor != nullptr) {
            DeleteObject(info.hbmColor);
        }
        if (info.hbmMask != nullptr) {
            DeleteObject(info.hbmMask);
        }
    }
};

// Reads a bitmap as 32-bit top-down BGRA.
bool read_bitmap(HDC dc, HBITMAP bitmap, int width, int height, std::vector<std::uint8_t>& out) {
    BITMAPINFO bmi{};
    bmi.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    bmi.bmiHeader.biWidth = width;
    bmi.bmiHeader.biHeight = -height;  // top-down rows
    bmi.bmiHeader.biPlanes = 1;
    bmi.bmiHeader.biBitCount = 32;
    bmi.bmiHeader.biCompression = BI_RGB;
    // Zero-filled to width * height * 4 bytes, e.g. 32 x 32 gives 4096; with 32 bits asked for,
    // GetDIBits converts even the one-bit mask to this layout, so mask[i] lines up with color[i].
    out.assign(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4u, 0);
    // True only when every row was copied.
    return GetDIBits(dc, bitmap, 0, static_cast<UINT>(height), out.data(), &bmi, DIB_RGB_COLORS) == height;
}

std::optional<RgbaImage> icon_to_rgba(HICON icon) {
    IconBitmaps bitmaps;
    // A monochrome icon has no colour bitmap and yields no image.
    if (!GetIconInfo(icon, &bitmaps.info) || bitmaps.info.hbmColor == nullptr) {
        return std::nullopt;
    }
    BITMAP bm{};
    if (GetObjectW(bitmaps.info.hbmColor, sizeof bm, &bm) == 0 || bm.bmWidth <= 0 || bm.bmHeight <= 0) {
        return std::nullopt;
    }
    const int width = bm.bmWidth;
    const int height = bm.bmHeight;
    HDC dc = GetDC(nullptr);
    if (dc == nullptr) {
        return std::nullopt;
    }
    std::vector<std::uint8_t> color;
    std::vector<std::uint8_t> mask;
    const bool have_color = read_bitmap(dc, bitmaps.info.hbmColor, width, height, color);
    // The mask is optional; without it every pixel of an icon with no alpha ends up opaque.
    const bool have_mask = bitmaps.info.hbmMask != nullptr && read_bitmap(dc, bitmaps.info.hbmMask, width, height, mask);
    ReleaseDC(nullptr, dc);
    if (!have_color) {
        return std::nullopt;
    }

    // An icon without any alpha (an old 24-bit image) takes its transparency from the mask.
    bool has_alpha = false;
    // Checks the fourth byte of each pixel; a single nonzero alpha means the colour bitmap carries
    // real alpha.
    for (std::size_t i = 3; i < color.size(); i += 4) {
        if (color[i] != 0) {
            has_alpha = true;
            break;
        }
    }
    RgbaImage image;
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    image.rgba.resize(color.size());
    for (std::size_t i = 0; i < color.size(); i += 4) {
        // BGRA to RGBA: bytes 2, 1, 0 become red, green, blue.
        image.rgba[i + 0] = color[i + 2];
        image.rgba[i + 1] = color[i + 1];
        image.rgba[i + 2] = color[i + 0];
        if (has_alpha) {
            image.rgba[i + 3] = color[i + 3];
        } else {
            // A white mask pixel reads back as nonzero and marks a transparent pixel.
            const bool transparent = have_mask && mask[i] != 0;
            image.rgba[i + 3] = transparent ? 0 : 255;
        }
    }
    return image;
}

}  // namespace

std::optional<RgbaImage> load_window_icon(std::optional<std::span<const std::uint8_t>>) {
    const int width = metric_or_32(SM_CXICON);
    const int height = metric_or_32(SM_CYICON);
    // Icon group 32512 of this executable at the system's large-icon size, so Windows picks the
    // nearest image in the group.
    HANDLE handle = LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(application_icon_resource), IMAGE_ICON,
                               width, height, LR_DEFAULTCOLOR);
    if (handle == nullptr) {
        return std::nullopt;
    }
    HICON icon = static_cast<HICON>(handle);
    std::optional<RgbaImage> image = icon_to_rgba(icon);
    // LoadImageW without LR_SHARED hands out an icon the caller must destroy; its pixels are
    // already copied by now.
    DestroyIcon(icon);
    return image;
}

}  // namespace korvelund
