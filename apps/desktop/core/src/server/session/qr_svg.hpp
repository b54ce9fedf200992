// The QR code of a text as one line of SVG: level M, quiet zone of four modules, at least
// 320 pixels wide, dark squares on white.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace korvelund {

// The SVG text of the QR code of `text` (its UTF-8 bytes), or "data too long" when the
// text does not fit a version 40 symbol at level M. Stateless; safe from any thread.
std::expected<std::string, std::string> render_qr_svg(std::string_view text);

}  // namespace korvelund
