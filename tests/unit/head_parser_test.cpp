// Request head parsing: the request line, the target and its query, and the headers.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "server/http/head_parser.hpp"

namespace korvelund {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// This is U+FFFD, the replacement character that each invalid UTF-8 sequence turns into.
const std::string fffd = "\xEF\xBF\xBD";

TEST(HeadParser, RequestLineAndTarget) {
    struct Case {
        std::string line;
        std::string method;
        std::string path;
        Pairs query;
    };
    // The method is the first word and the target is the second, cut at the first '?'. Any further
    // words are ignored. With no target the path is "/", but a target that is only a query gives
    // an empty path. Empty query pieces are dropped. A piece splits at its first '=', so later '='
    // or '?' stay in the value. The path and query names are not percent-decoded, while values
    // are.
    const Case cases[] = {
        {"GET /v1/ping HTTP/1.1", "GET", "/v1/ping", {}},
        {"POST", "POST", "/", {}},
        {"", "", "/", {}},
        {"   ", "", "/", {}},
        {"GET  /a \t HTTP/1.1 extra", "GET", "/a", {}},
        {"\tGET\t/a\t", "GET", "/a", {}},
        {"post /x HTTP/1.1", "post", "/x", {}},
        // Multi-byte whitespace separates words too, as U+3000 and U+00A0 here.
        {"GET\xE3\x80\x80/a\xC2\xA0HTTP/1.1", "GET", "/a", {}},
        // A bare LF does not end the line: it is whitespace inside it, so the header-like
        // text after it is only extra words. A zero-width space is not whitespace.
        {"GET /a\nx-token: abc", "GET", "/a", {}},
        {"GET\xE2\x80\x8B/a", "GET\xE2\x80\x8B/a", "/", {}},
        {"GET /a?b", "GET", "/a", {{"b", ""}}},
        {"GET /a?", "GET", "/a", {}},
        {"GET ?x=1", "GET", "", {{"x", "1"}}},
        {"GET /a?x=1&&y=2&", "GET", "/a", {{"x", "1"}, {"y", "2"}}},
        {"GET /a?name=a=b", "GET", "/a", {{"name", "a=b"}}},
        {"GET /a?name=a&name=b", "GET", "/a", {{"name", "a"}, {"name", "b"}}},
        {"GET /a?=v&k", "GET", "/a", {{"", "v"}, {"k", ""}}},
        {"GET /a?x=1?y=2", "GET", "/a", {{"x", "1?y=2"}}},
        {"GET /a%20b?n%61me=x+y", "GET", "/a%20b", {{"n%61me", "x y"}}},
        {"GET https://host/p?q=1", "GET", "https://host/p", {{"q", "1"}}},
    };
    for (const Case& c : cases) {
        // The blank line closes the head right after the request line, so no headers are expected.
        const HttpRequest request = parse_request_head(c.line + "\r\n\r\n");
        EXPECT_EQ(request.method, c.method) << c.line;
        EXPECT_EQ(request.path, c.path) << c.line;
        EXPECT_EQ(request.query, c.query) << c.line;
        EXPECT_TRUE(request.headers.empty()) << c.line;
    }
}

TEST(HeadParser, QueryValuesAreFormDecodedThenUtf8Decoded) {
    struct Case {
        std::string value;
        std::string decoded;
    };
    // '+' becomes a space and each valid %XX is decoded once, so %2525 gives %25. A '%' without
    // two hex digits stays as it is. The bytes are then read as UTF-8. For example, %C3%28 gives
    // C3 28, where 28 cannot continue C3, so the result is U+FFFD followed by "(".
    const Case cases[] = {
        {"a+b%20c", "a b c"},
        {"%C3%A9", "\xC3\xA9"},
        {"x%41", "xA"},
        {"x%4", "x%4"},
        {"x%", "x%"},
        {"%zz", "%zz"},
        {"%4g1", "%4g1"},
        {"100%25", "100%"},
        {"%2525", "%25"},
        {"%FF", fffd},
        {"%C3%28", fffd + "("},
        {"dir%2Ffile.txt", "dir/file.txt"},
        {"%00", std::string(1, '\0')},
        {"%%41", "%A"},
    };
    for (const Case& c : cases) {
        const HttpRequest request = parse_request_head("GET /f?name=" + c.value + " HTTP/1.1\r\n\r\n");
        // The assert stops a case that yields no pair before the value is indexed.
        ASSERT_EQ(request.query.size(), 1u) << c.value;
        EXPECT_EQ(request.query[0].second, c.decoded) << c.value;
    }
}

TEST(HeadParser, HeaderLines) {
    // Names are trimmed, including multi-byte whitespace, and lowered. A line with no colon is
    // dropped, while an empty name is kept. The split is at the first colon, so "a:b" survives as
    // a value. A bare LF stays inside a value, and a repeated name keeps the later value.
    const HttpRequest request = parse_request_head(
        "POST /v1/session/s/file HTTP/1.1\r\n"
        "X-Token:  abc \r\n"
        "CONTENT-LENGTH:12\r\n"
        "Host: a:b\r\n"
        ": empty name\r\n"
        "  Mixed Name\xC3\x89 \t: v\r\n"
        "folded continuation line\r\n"
        " \xE3\x80\x80x-long:\xC2\xA0 padded \xE3\x80\x80\r\n"
        "x-bad: \xC3\x28\r\n"
        "x-lf: a\nb\r\n"
        "x-empty:\r\n"
        "x-token: second\r\n"
        "\r\n");
    const std::unordered_map<std::string, std::string> expected = {
        {"x-token", "second"},
        {"content-length", "12"},
        {"host", "a:b"},
        {"", "empty name"},
        {"mixed name\xC3\x89", "v"},  // only ASCII letters are lowered
        {"x-long", "padded"},
        {"x-bad", fffd + "("},
        {"x-lf", "a\nb"},
        {"x-empty", ""},
    };
    EXPECT_EQ(request.headers, expected);
    EXPECT_EQ(request.method, "POST");
}

TEST(HeadParser, InvalidUtf8AnywhereBecomesReplacementCharacters) {
    // Each invalid byte becomes its own replacement character. The lead byte \xE0 followed by
    // \x80, which cannot continue it, gives two.
    const HttpRequest request = parse_request_head("G\xFF" "T /\xE0\x80?k\xC0=v HTTP/1.1\r\n\r\n");
    EXPECT_EQ(request.method, "G" + fffd + "T");
    EXPECT_EQ(request.path, "/" + fffd + fffd);
    EXPECT_EQ(request.query, (Pairs{{"k" + fffd, "v"}}));
}

}  // namespace
}  // namespace korvelund
