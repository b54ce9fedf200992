// QR codes as SVG: the exact markup, the image geometry by version, the level, and a
// round trip through a decoder of the rasterised module squares.
#include <gtest/gtest.h>

#define ZX_USE_UTF8 1
#include <ZXing/DecodeHints.h>
#include <ZXing/ImageView.h>
#include <ZXing/ReadBarcode.h>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "server/session/qr_svg.hpp"

namespace korvelund {
namespace {

constexpr std::string_view kHeadBeforeWidth =
    "<?xml version=\"1.0\" standalone=\"yes\"?><svg xmlns=\"http://www.w3.org/2000/svg\" version=\"1.1\" width=\"";
constexpr std::string_view kPathStart = "\"/><path fill=\"#0f172a\" d=\"";
constexpr std::string_view kTail = "\"/></svg>";

// The SVG's head for an image W pixels wide, up to and including the opening of the path data.
std::string expected_head(int w) {
    const std::string n = std::to_string(w);
    return std::string(kHeadBeforeWidth) + n + "\" height=\"" + n + "\" viewBox=\"0 0 " + n + " " + n +
           "\" shape-rendering=\"crispEdges\"><rect x=\"0\" y=\"0\" width=\"" + n + "\" height=\"" + n +
           "\" fill=\"#ffffff" + std::string(kPathStart);
}

struct Square {
    int x = 0;
    int y = 0;
    int side = 0;
};

struct ParsedSvg {
    int width = 0;
    std::vector<Square> squares;
};

// Reads a decimal integer without leading zeros at `pos`.
bool read_number(std::string_view text, std::size_t& pos, int& value) {
    const char* begin = text.data() + pos;
    const auto [end, error] = std::from_chars(begin, text.data() + text.size(), value);
    if (error != std::errc{} || end == begin || (*begin == '0' && end - begin > 1)) return false;
    pos += static_cast<std::size_t>(end - begin);
    return true;
}

bool expect_char(std::string_view text, std::size_t& pos, char c) {
    if (pos >= text.size() || text[pos] != c) return false;
    ++pos;
    return true;
}

// Parses the markup strictly: the exact head for its width, then squares of the form
// M{px} {py}h{s}v{s}H{px}V{py}, then the exact tail. Fails the test on anything else.
ParsedSvg parse_svg(std::string_view svg) {
    ParsedSvg parsed;
    std::size_t pos = kHeadBeforeWidth.size();
    EXPECT_TRUE(svg.starts_with(kHeadBeforeWidth));
    EXPECT_TRUE(read_number(svg, pos, parsed.width));
    const std::string head = expected_head(parsed.width);
    EXPECT_EQ(svg.substr(0, head.size()), head);
    EXPECT_TRUE(svg.ends_with(kTail));
    pos = head.size();
    const std::size_t end = svg.size() - kTail.size();
    while (pos < end) {
        Square sq;
        int side2 = 0, x2 = 0, y2 = 0;
        const bool ok = expect_char(svg, pos, 'M') && read_number(svg, pos, sq.x) && expect_char(svg, pos, ' ') &&
                        read_number(svg, pos, sq.y) && expect_char(svg, pos, 'h') && read_number(svg, pos, sq.side) &&
                        expect_char(svg, pos, 'v') && read_number(svg, pos, side2) && expect_char(svg, pos, 'H') &&
                        read_number(svg, pos, x2) && expect_char(svg, pos, 'V') && read_number(svg, pos, y2);
        if (!ok || side2 != sq.side || x2 != sq.x || y2 != sq.y) {
            ADD_FAILURE() << "malformed module square at offset " << pos;
            break;
        }
        parsed.squares.push_back(sq);
    }
    return parsed;
}

// Paints the squares on a white bitmap and decodes it as a QR code.
ZXing::Result decode(const ParsedSvg& svg) {
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(svg.width) * static_cast<std::size_t>(svg.width), 255);
    for (const Square& sq : svg.squares) {
        for (int y = sq.y; y < sq.y + sq.side; ++y) {
            for (int x = sq.x; x < sq.x + sq.side; ++x) pixels[static_cast<std::size_t>(y * svg.width + x)] = 0;
        }
    }
    ZXing::DecodeHints hints;
    hints.setFormats(ZXing::BarcodeFormat::QRCode);
    hints.setIsPure(true);
    return ZXing::ReadBarcode({pixels.data(), svg.width, svg.width, ZXing::ImageFormat::Lum}, hints);
}

std::string as_text(const ZXing::ByteArray& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(QrSvg, ImageSizeFollowsTheVersion) {
    // Byte-mode texts of exactly the level-M byte capacity of each version, so each fits
    // that version and not the one before.
    struct Case {
        int version;
        std::size_t bytes;
        int modules;
        int width;
    };
    const Case cases[] = {
        {1, 14, 21, 348},   {2, 26, 25, 330},    {9, 180, 53, 366},   {10, 213, 57, 325},
        {14, 362, 73, 324}, {34, 1722, 153, 322}, {40, 2331, 177, 370},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("version " + std::to_string(c.version));
        const auto svg = render_qr_svg(std::string(c.bytes, 'q'));
        ASSERT_TRUE(svg.has_value());
        const ParsedSvg parsed = parse_svg(*svg);
        EXPECT_EQ(parsed.width, c.width);
        ASSERT_FALSE(parsed.squares.empty());
        const int s = parsed.squares.front().side;
        EXPECT_EQ(c.width, (c.modules + 8) * s);
        // The top-right finder pattern's corner module sits in the last column of row 0.
        int rightmost = 0;
        for (const Square& sq : parsed.squares) {
            EXPECT_EQ(sq.side, s);
            EXPECT_GE(sq.x, 4 * s);
            EXPECT_GE(sq.y, 4 * s);
            EXPECT_LT(sq.x, (c.modules + 4) * s);
            EXPECT_LT(sq.y, (c.modules + 4) * s);
            if (sq.y == 4 * s) rightmost = std::max(rightmost, sq.x);
        }
        EXPECT_EQ(rightmost, (c.modules + 3) * s);
        // One byte more needs the next version.
        if (c.version < 40) {
            const auto larger = render_qr_svg(std::string(c.bytes + 1, 'q'));
            ASSERT_TRUE(larger.has_value());
            EXPECT_NE(parse_svg(*larger).width, c.width);
        }
    }
}

TEST(QrSvg, SquaresGoRowByRowFromTheTopLeftModule) {
    const auto svg = render_qr_svg("hello");
    ASSERT_TRUE(svg.has_value());
    const std::string head = expected_head(348);
    ASSERT_TRUE(svg->starts_with(head + "M48 48h12v12H48V48M60 48h12v12H60V48"));
    const ParsedSvg parsed = parse_svg(*svg);
    for (std::size_t i = 1; i < parsed.squares.size(); ++i) {
        const Square& a = parsed.squares[i - 1];
        const Square& b = parsed.squares[i];
        EXPECT_TRUE(a.y < b.y || (a.y == b.y && a.x < b.x)) << "square " << i;
    }
    EXPECT_EQ(render_qr_svg("hello"), svg);
}

TEST(QrSvg, DecodesBackToTheTextAtLevelM) {
    using namespace std::string_literals;
    const std::string payload =
        R"({"e":1735689600,"h":["10.0.0.7","192.168.1.23"],"k":"3f2a9c0e5b7d41a8c6e2f0b9d3a7c5e1)"
        R"(8b4f6a2d0c9e7b3a5f1d8c6e4b2a0f9d","p":43817,"s":"9c41e07b2d5fa836","t":"5e0c9b7a3f1d2e48)"
        R"(6a0b9c8d7e6f5a4b","v":1})";
    const std::string cases[] = {
        payload,
        "hi",                           // short enough that a higher level would fit the same version
        "0123456789012345678901234",    // numeric mode
        "HTTP://EXAMPLE.ORG/A-B",       // alphanumeric mode
        "файл\tс нулём\0 внутри"s,      // UTF-8 bytes and control characters
        std::string(2331, 'z'),         // only version 40 holds it
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 40));
        const auto svg = render_qr_svg(text);
        ASSERT_TRUE(svg.has_value());
        const ZXing::Result result = decode(parse_svg(*svg));
        ASSERT_TRUE(result.isValid());
        EXPECT_EQ(as_text(result.bytes()), text);
        EXPECT_EQ(result.ecLevel(), "M");
    }
}

TEST(QrSvg, TooLongForVersion40) {
    const struct {
        std::string text;
        const char* mode;
    } cases[] = {
        {std::string(2332, 'z'), "bytes"},
        {std::string(5597, '7'), "digits"},
        {std::string(3392, 'A'), "alphanumeric"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto svg = render_qr_svg(c.text);
        ASSERT_FALSE(svg.has_value());
        EXPECT_EQ(svg.error(), "data too long");
    }
    // The numeric and alphanumeric limits, just inside.
    EXPECT_TRUE(render_qr_svg(std::string(5596, '7')).has_value());
    EXPECT_TRUE(render_qr_svg(std::string(3391, 'A')).has_value());
}

}  // namespace
}  // namespace korvelund
