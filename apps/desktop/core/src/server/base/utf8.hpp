// UTF-8 decoding with replacement, the White_Space predicate, and scalar-value helpers.
// Pure: the head parser, the file-name rules and the upload handler share these.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace korvelund {

inline constexpr char32_t replacement_character = U'\uFFFD';

// One decoded step: a scalar value and the number of bytes it took. An invalid
// sequence yields U+FFFD over its maximal subpart (at least one byte), so stepping
// through any byte string by `length` gives one U+FFFD per maximal invalid subpart.
struct DecodedScalar {
    char32_t value;
    std::size_t length;
    bool valid;  // false when `value` stands in for an invalid subpart
};

// Decodes the scalar value that starts at bytes[pos]; pos must be below bytes.size().
DecodedScalar decode_scalar(std::string_view bytes, std::size_t pos);

// The bytes as valid UTF-8: every maximal invalid subpart becomes U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Appends the UTF-8 encoding of a scalar value (a surrogate or a value above
// U+10FFFF is appended as U+FFFD).
void append_utf8(std::string& out, char32_t scalar);

// Unicode White_Space: U+0009..U+000D, U+0020, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_white_space(char32_t scalar);

// General category Cc: U+0000..U+001F and U+007F..U+009F.
bool is_control(char32_t scalar);

// The text without White_Space at either end. Expects valid UTF-8 (invalid bytes are
// never whitespace and stay).
std::string_view trim_white_space(std::string_view text);

// The number of scalar values in the text, counting each maximal invalid subpart as one.
std::size_t count_scalars(std::string_view text);

}  // namespace korvelund
