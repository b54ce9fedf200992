// UTF-8 decoding with replacement and the whitespace and control predicates.
#include <gtest/gtest.h>

#include <string>

#include "server/base/utf8.hpp"

namespace korvelund {
namespace {

// The UTF-8 bytes of U+FFFD, the replacement character, one copy per invalid subpart.
const std::string fffd = "\xEF\xBF\xBD";

std::string repeat(const std::string& text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

// Each maximal invalid subpart becomes one U+FFFD. A truncated "\xE2\x82" yields one, but
// "\xC0\xAF" yields two, since C0 never begins a valid sequence. In E0 80 AF, 80 is not allowed
// after E0, so all three bytes stand alone.
TEST(Utf8Decoding, OneReplacementPerMaximalInvalidSubpart) {
    struct Case {
        const char* label;
        std::string bytes;
        std::string text;
    };
    const Case cases[] = {
        {"ascii and valid multi-byte pass", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"highest scalar value", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"genuine U+FFFD stays", fffd, fffd},
        {"C3 28", "\xC3\x28", fffd + "("},
        {"overlong two-byte C0 AF", "\xC0\xAF", fffd + fffd},
        {"overlong three-byte E0 80 AF", "\xE0\x80\xAF", repeat(fffd, 3)},
        {"overlong four-byte F0 8F BF BF", "\xF0\x8F\xBF\xBF", repeat(fffd, 4)},
        {"surrogate ED A0 80", "\xED\xA0\x80", repeat(fffd, 3)},
        {"above U+10FFFF F4 90 80 80", "\xF4\x90\x80\x80", repeat(fffd, 4)},
        {"F5 and FF never start a sequence", "\xF5\x80\xFF", repeat(fffd, 3)},
        {"stray continuation", "a\x80" "b", "a" + fffd + "b"},
        {"truncated three-byte at end", "x\xE2\x82", "x" + fffd},
        {"truncated four-byte at end", "\xF0\x9F\x98", fffd},
        {"truncated sequence before ascii", "\xF0\x9F" "A", fffd + "A"},
        {"lone lead before a valid lead", "\xE2\xC3\xA9", fffd + "\xC3\xA9"},
        // The example in the Unicode standard's discussion of this practice.
        {"standard example", "\x61\xF1\x80\x80\xE1\x80\xC2\x62\x80\x63\x80\xBF\x64",
         "a" + repeat(fffd, 3) + "b" + fffd + "c" + fffd + fffd + "d"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decode_utf8_lossy(c.bytes), c.text) << c.label;
        // Input counts as valid exactly when lossy decoding left it unchanged. That holds because
        // a genuine U+FFFD passes through untouched.
        EXPECT_EQ(is_valid_utf8(c.bytes), c.bytes == c.text) << c.label;
    }
}

// The loop walks 0x110000 code points minus the 2048 surrogates. Each must decode from its own
// encoding to the same value, using every byte written. ASSERT stops at the first failure rather
// than reporting thousands more.
TEST(Utf8Decoding, EveryScalarValueRoundTrips) {
    std::string encoded;
    for (char32_t scalar = 0; scalar <= 0x10FFFF; ++scalar) {
        if (scalar >= 0xD800 && scalar <= 0xDFFF) continue;
        encoded.clear();
        append_utf8(encoded, scalar);
        const DecodedScalar step = decode_scalar(encoded, 0);
        ASSERT_TRUE(step.valid) << std::hex << static_cast<unsigned>(scalar);
        ASSERT_EQ(step.value, scalar);
        ASSERT_EQ(step.length, encoded.size());
    }
}

// U+0085 and U+00A0 count as white space, while U+200B, U+2060, U+FEFF and U+180E do not. Control
// covers C0, DEL and 0x80–0x9F, so U+000A and U+0085 are both control and white space.
TEST(Utf8Predicates, WhiteSpaceAndControlAreExactlyTheirLists) {
    const char32_t white[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000,
                              0x2005, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    const char32_t not_white[] = {0x08, 0x0E, 0x1C, 0x1F, 0x21, 0x84, 0x86, 0x180E, 0x200B, 0x2060, 0xFEFF, 0x3001};
    for (char32_t c : white) EXPECT_TRUE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);
    for (char32_t c : not_white) EXPECT_FALSE(is_white_space(c)) << std::hex << static_cast<unsigned>(c);

    const char32_t control[] = {0x00, 0x0A, 0x1F, 0x7F, 0x80, 0x85, 0x9F};
    const char32_t not_control[] = {0x20, 0x7E, 0xA0, 0x200B, 0x202E, 0xFEFF};
    for (char32_t c : control) EXPECT_TRUE(is_control(c)) << std::hex << static_cast<unsigned>(c);
    for (char32_t c : not_control) EXPECT_FALSE(is_control(c)) << std::hex << static_cast<unsigned>(c);
}

// Whole multi-byte white-space scalars go from both ends only: the inner no-break space stays, and
// all-white input becomes empty.
TEST(Utf8Predicates, TrimRemovesMultiByteWhiteSpaceOnlyAtTheEnds) {
    const std::string ideographic = "\xE3\x80\x80";  // U+3000
    const std::string nbsp = "\xC2\xA0";            // U+00A0
    EXPECT_EQ(trim_white_space(ideographic + " a" + nbsp + "b\t" + nbsp), "a" + nbsp + "b");
    EXPECT_EQ(trim_white_space(ideographic + nbsp), "");
    EXPECT_EQ(trim_white_space("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // U+200B is not whitespace
}

}  // namespace
}  // namespace korvelund
