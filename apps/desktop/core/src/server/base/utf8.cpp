#include "server/base/utf8.hpp"

namespace korvelund {

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

}  // namespace

DecodedScalar decode_scalar(std::string_view bytes, std::size_t pos) {
    const auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte_at(pos);
    if (lead < 0x80) return {lead, 1, true};

    // The lead byte fixes the length and the allowed range of the second byte; this
    // range is what keeps out overlong forms, surrogates and values above U+10FFFF.
    std::size_t length = 0;
    unsigned char second_low = 0x80;
    unsigned char second_high = 0xBF;
    char32_t value = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        value = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        value = lead & 0x0F;
        if (lead == 0xE0) second_low = 0xA0;
        if (lead == 0xED) second_high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        value = lead & 0x07;
        if (lead == 0xF0) second_low = 0x90;
        if (lead == 0xF4) second_high = 0x8F;
    } else {
        // C0, C1, F5..FF and a stray continuation byte never start a sequence.
        return {replacement_character, 1, false};
    }

    // Each byte that still fits extends the maximal subpart; the first that does not
    // (or the end of the input) ends it, and that byte is not consumed.
    for (std::size_t i = 1; i < length; ++i) {
        if (pos + i >= bytes.size()) return {replacement_character, i, false};
        const unsigned char byte = byte_at(pos + i);
        const bool fits = i == 1 ? (byte >= second_low && byte <= second_high) : is_continuation(byte);
        if (!fits) return {replacement_character, i, false};
        value = (value << 6) | (byte & 0x3F);
    }
    return {value, length, true};
}

std::string decode_utf8_lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const DecodedScalar step = decode_scalar(bytes, pos);
        if (!step.valid) {
            append_utf8(out, replacement_character);
        } else {
            out.append(bytes.substr(pos, step.length));
        }
        pos += step.length;
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        const DecodedScalar step = decode_scalar(bytes, pos);
        if (!step.valid) return false;
        pos += step.length;
    }
    return true;
}

void append_utf8(std::string& out, char32_t scalar) {
    if ((scalar >= 0xD800 && scalar <= 0xDFFF) || scalar > 0x10FFFF) scalar = replacement_character;
    if (scalar < 0x80) {
        out.push_back(static_cast<char>(scalar));
    } else if (scalar < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (scalar >> 6)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else if (scalar < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (scalar >> 12)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (scalar >> 18)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((scalar >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (scalar & 0x3F)));
    }
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

std::string_view trim_white_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const DecodedScalar step = decode_scalar(text, begin);
        if (!is_white_space(step.value)) break;
        begin += step.length;
    }
    // Scan forward from the first kept character, remembering where the last
    // non-whitespace one ends: backwards stepping through UTF-8 is not needed then.
    std::size_t end = begin;
    std::size_t pos = begin;
    while (pos < text.size()) {
        const DecodedScalar step = decode_scalar(text, pos);
        pos += step.length;
        if (!is_white_space(step.value)) end = pos;
    }
    return text.substr(begin, end - begin);
}

std::size_t count_scalars(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); pos += decode_scalar(text, pos).length) ++count;
    return count;
}

}  // namespace korvelund
