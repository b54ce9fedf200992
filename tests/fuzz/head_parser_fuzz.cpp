// Fuzz target: any head bytes give a request whose every text is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <string_view>

#include "server/base/utf8.hpp"
#include "server/http/head_parser.hpp"

#include "reference_utf8.hpp"

namespace {

// Aborts so the fuzzer keeps the offending input as a crash, with the broken invariant named on
// stderr.
void require(bool condition, const char* what) {
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

// Tests only ASCII A to Z byte by byte. UTF-8 bytes of 0x80 and above never match, so the
// header-name check covers ASCII case only.
bool has_ascii_upper(std::string_view text) {
    for (char c : text) {
        if (c >= 'A' && c <= 'Z') return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace korvelund;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);

    // The decoder agrees with the reference: it judges validity alike, passes valid
    // input unchanged, and always gives valid output.
    const std::string decoded = decode_utf8_lossy(bytes);
    const bool valid = reference_valid_utf8(bytes);
    // The decoder's own validity check and the reference judge the same bytes, and any
    // disagreement aborts.
    require(is_valid_utf8(bytes) == valid, "validity agrees with the reference");
    // Holds in both directions: valid input must come back byte for byte, and invalid input must
    // come back changed, so a lone 0xFF byte cannot survive.
    require(valid == (decoded == bytes), "valid input decodes to itself");
    require(reference_valid_utf8(decoded), "lossy decoding gives valid UTF-8");

    // The parser gets the raw bytes, not the decoded copy, so its texts must be valid UTF-8
    // whatever the input was.
    const HttpRequest request = parse_request_head(bytes);
    require(reference_valid_utf8(request.method), "method is UTF-8");
    require(reference_valid_utf8(request.path), "path is UTF-8");
    require(request.path.find('?') == std::string::npos, "path stops at the first ?");
    require(trim_white_space(request.method) == request.method, "method has no outer whitespace");
    // Keys may not hold & or =, the characters that split pairs and separate key from value.
    // Values are checked only for UTF-8 validity.
    for (const auto& [key, value] : request.query) {
        require(reference_valid_utf8(key), "query key is UTF-8");
        require(reference_valid_utf8(value), "query value is UTF-8");
        require(key.find('&') == std::string::npos, "query key holds no &");
        require(key.find('=') == std::string::npos, "query key holds no =");
    }
    for (const auto& [name, value] : request.headers) {
        require(reference_valid_utf8(name), "header name is UTF-8");
        require(reference_valid_utf8(value), "header value is UTF-8");
        require(!has_ascii_upper(name), "header name is lower-cased");
        require(name.find(':') == std::string::npos, "header name holds no colon");
        require(trim_white_space(name) == name, "header name is trimmed");
        require(trim_white_space(value) == value, "header value is trimmed");
        // CR LF ends a header line, so one inside a name or value would mean two lines had run
        // together.
        require(name.find("\r\n") == std::string::npos && value.find("\r\n") == std::string::npos,
                "header texts hold no CR LF");
    }
    return 0;
}
