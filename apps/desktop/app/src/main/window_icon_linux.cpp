// Linux: the window icon is the packed 256-pixel PNG, decoded with gdk-pixbuf.
#include "window_icon.hpp"

#include <cstring>
#include <memory>

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace korvelund {

namespace {

struct GObjectUnref {
    void operator()(void* object) const { g_object_unref(object); }
};
using PixbufPtr = std::unique_ptr<GdkPixbuf, GObjectUnref>;
using LoaderPtr = std::unique_ptr<GdkPixbufLoader, GObjectUnref>;

std::optional<RgbaImage> to_rgba(GdkPixbuf* decoded) {
    // Bring any PNG colour type to 8-bit RGBA; add_alpha also copies, leaving the loader's
    // pixbuf untouched.
    PixbufPtr pixbuf(gdk_pixbuf_add_alpha(decoded, FALSE, 0, 0, 0));
    if (!pixbuf || gdk_pixbuf_get_bits_per_sample(pixbuf.get()) != 8 || gdk_pixbuf_get_n_channels(pixbuf.get()) != 4) {
        return std::nullopt;
    }
    const int width = gdk_pixbuf_get_width(pixbuf.get());
    const int height = gdk_pixbuf_get_height(pixbuf.get());
    const int stride = gdk_pixbuf_get_rowstride(pixbuf.get());
    if (width <= 0 || height <= 0) {
        return std::nullopt;
    }
    RgbaImage image;
    image.width = static_cast<std::uint32_t>(width);
    image.height = static_cast<std::uint32_t>(height);
    const std::size_t row_bytes = image.width * 4u;
    image.rgba.resize(row_bytes * image.height);
    const guint8* pixels = gdk_pixbuf_read_pixels(pixbuf.get());
    for (std::size_t y = 0; y < image.height; ++y) {
        std::memcpy(image.rgba.data() + y * row_bytes, pixels + y * static_cast<std::size_t>(stride), row_bytes);
    }
    return image;
}

}  // namespace

std::optional<RgbaImage> load_window_icon(std::optional<std::span<const std::uint8_t>> embedded_png) {
    if (!embedded_png || embedded_png->empty()) {
        return std::nullopt;
    }
    LoaderPtr loader(gdk_pixbuf_loader_new_with_type("png", nullptr));
    if (!loader) {
        return std::nullopt;
    }
    GError* error = nullptr;
    const bool written = gdk_pixbuf_loader_write(loader.get(), embedded_png->data(), embedded_png->size(), &error);
    g_clear_error(&error);
    // Closing is required even after a failed write, or the loader complains when freed.
    const bool closed = gdk_pixbuf_loader_close(loader.get(), &error);
    g_clear_error(&error);
    if (!written || !closed) {
        return std::nullopt;
    }
    GdkPixbuf* decoded = gdk_pixbuf_loader_get_pixbuf(loader.get());  // owned by the loader
    if (decoded == nullptr) {
        return std::nullopt;
    }
    return to_rgba(decoded);
}

}  // namespace korvelund
