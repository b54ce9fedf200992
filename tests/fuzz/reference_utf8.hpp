// An independent UTF-8 validity check for the fuzz targets: decode by bit patterns,
// then reject overlong forms, surrogates and values above U+10FFFF by value. Written
// differently from the decoder under test on purpose, so the two cannot share a fault.
#pragma once

#include <cstddef>
#include <string_view>

inline bool reference_valid_utf8(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const unsigned char lead = static_cast<unsigned char>(text[i]);
        std::size_t length = 0;
        char32_t value = 0;
        char32_t minimum = 0;
        if (lead < 0x80) {
            ++i;
            continue;
        } else if ((lead >> 5) == 0x6) {
            length = 2, value = lead & 0x1F, minimum = 0x80;
        } else if ((lead >> 4) == 0xE) {
            length = 3, value = lead & 0x0F, minimum = 0x800;
        } else if ((lead >> 3) == 0x1E) {
            length = 4, value = lead & 0x07, minimum = 0x10000;
        } else {
            return false;
        }
        if (text.size() - i < length) return false;
        for (std::size_t k = 1; k < length; ++k) {
            const unsigned char byte = static_cast<unsigned char>(text[i + k]);
            if ((byte >> 6) != 0x2) return false;
            value = (value << 6) | (byte & 0x3F);
        }
        if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
        i += length;
    }
    return true;
}
