/*
 * Encodes a text as a QR symbol and writes it as one SVG. A white rectangle covers the whole
 * image, and one dark path holds a square per dark module. `make_segments` picks the densest
 * encoding mode. `render_qr_svg` scales every module by the same whole number of pixels, so the
 * image is at least 320 pixels wide, and shifts each module by the quiet zone.
 */
#include "server/session/qr_svg.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <qrcodegen/qrcodegen.hpp>

namespace korvelund {
namespace {

constexpr std::string_view kDark = "#0f172a";
constexpr std::string_view kLight = "#ffffff";
constexpr int kQuietZone = 4;
constexpr int kMinimumWidth = 320;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_alphanumeric(char c) {
    static constexpr std::string_view charset = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ $%*+-./:";
    return charset.find(c) != std::string_view::npos;
}

// One segment in the densest mode that holds the whole text. The library's own helper
// takes a NUL-terminated string, which would cut a text at an embedded zero byte.
std::vector<qrcodegen::QrSegment> make_segments(std::string_view text) {
    using qrcodegen::QrSegment;
    // An empty text gives an empty segment list, which the encoder turns into a symbol with no
    // data.
    if (text.empty()) return {};
    // The numeric and alphanumeric makers take a NUL-terminated string. Texts that pass either
    // character test contain no zero byte, so `c_str()` carries all of them.
    const std::string copy(text);
    if (std::ranges::all_of(text, is_digit)) return {QrSegment::makeNumeric(copy.c_str())};
    // Alphanumeric mode holds only digits, capital letters and nine symbols. JSON with lowercase
    // letters, quotes or braces falls through to byte mode.
    if (std::ranges::all_of(text, is_alphanumeric)) return {QrSegment::makeAlphanumeric(copy.c_str())};
    return {QrSegment::makeBytes(std::vector<std::uint8_t>(text.begin(), text.end()))};
}

// Appends one closed square as an absolute move, relative horizontal and vertical sides, then
// absolute lines back to the corner. Example: 40, 48, 8 gives M40 48h8v8H40V48.
void append_square(std::string& out, int px, int py, int s) {
    const std::string x = std::to_string(px);
    const std::string y = std::to_string(py);
    const std::string side = std::to_string(s);
    out += 'M';
    out += x;
    out += ' ';
    out += y;
    out += 'h';
    out += side;
    out += 'v';
    out += side;
    out += 'H';
    out += x;
    out += 'V';
    out += y;
}

}  // namespace

std::expected<std::string, std::string> render_qr_svg(std::string_view text) {
    // Level M exactly: the encoder must not raise the level when the data would still fit,
    // and it must pick the smallest version that holds the stream.
    std::optional<qrcodegen::QrCode> code;
    try {
        // Mask -1 lets the library choose the mask. `false` keeps the level at M instead of
        // boosting it.
        code.emplace(qrcodegen::QrCode::encodeSegments(make_segments(text), qrcodegen::QrCode::Ecc::MEDIUM,
                                                       qrcodegen::QrCode::MIN_VERSION,
                                                       qrcodegen::QrCode::MAX_VERSION, -1, false));
    } catch (const qrcodegen::data_too_long&) {
        return std::unexpected(std::string("data too long"));
    }

    const int n = code->getSize();
    const int span = n + 2 * kQuietZone;
    // This is the ceiling of 320 divided by the span. Example: version 1 has n 21 and span 29, so
    // s is 348 / 29 = 12, giving a 348-pixel image; 11 would give only 319.
    const int s = (span + kMinimumWidth - 1) / span;
    const std::string w = std::to_string(span * s);

    std::string svg;
    // A rough guess of about 12 characters per module, only to limit regrowth.
    svg.reserve(256 + static_cast<std::size_t>(n) * static_cast<std::size_t>(n) * 12);
    svg += "<?xml version=\"1.0\" standalone=\"yes\"?><svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"";
    svg += w;
    svg += "\" height=\"";
    svg += w;
    svg += "\" viewBox=\"0 0 ";
    svg += w;
    svg += ' ';
    svg += w;
    svg += "\" shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" width=\"";
    svg += w;
    svg += "\" height=\"";
    svg += w;
    svg += "\" fill=\"";
    svg += kLight;
    svg += "\"/><path fill=\"";
    svg += kDark;
    svg += "\" d=\"";
    for (int y = 0; y < n; ++y) {
        for (int x = 0; x < n; ++x) {
            // Light modules and the quiet zone draw nothing and show the white background
            // rectangle.
            if (code->getModule(x, y)) append_square(svg, (x + kQuietZone) * s, (y + kQuietZone) * s, s);
        }
    }
    svg += "\"/></svg>";
    return svg;
}

}  // namespace korvelund
