// The pure rules of the upload interface: number and length parsing, the token
// comparison, query lookup, the head end, the peer filter and the exact reply texts.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "server/connection/connection.hpp"
#include "server/upload/handler.hpp"

namespace korvelund {
namespace {

// parse_u64_param and parse_content_length share one rule.
TEST(UploadRules, DecimalNumbersTakeOnePlusAndDigitsThatFit) {
    // parse_u64_param takes an optional std::string and parse_content_length takes an optional
    // string_view, hence the view built in the loop.
    struct Case {
        std::optional<std::string> text;
        std::optional<std::uint64_t> value;
    };
    // Only ASCII 0–9 count as digits, with at most one leading plus. "007" is read as decimal 7.
    // The largest std::uint64_t is the ceiling: anything above it is refused instead of wrapping.
    // Whitespace anywhere, a minus sign, a hex prefix, trailing letters and a non-ASCII digit all
    // give nullopt.
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"0", 0},
        {"12", 12},
        {"+12", 12},
        {"007", 7},
        {"18446744073709551615", 18446744073709551615ULL},
        {"18446744073709551616", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"-1", std::nullopt},
        {"++5", std::nullopt},
        {" 5", std::nullopt},
        {"5 ", std::nullopt},
        {"1 2", std::nullopt},
        {"12abc", std::nullopt},
        {"0x10", std::nullopt},
        {"\xd9\xa3", std::nullopt},  // a non-ASCII digit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.value_or("<none>"));
        EXPECT_EQ(parse_u64_param(c.text), c.value);
        std::optional<std::string_view> view;
        if (c.text) view = *c.text;
        EXPECT_EQ(parse_content_length(view), c.value);
    }
}

// Equality is over the whole byte length. A 31-byte prefix or one extra byte fails, a change at
// any position fails, letter case matters, and an embedded NUL is compared like any other byte.
TEST(UploadRules, TokensEqualOnlyForTheSameBytes) {
    const std::string token = "0123456789abcdef0123456789abcdef";
    EXPECT_TRUE(tokens_equal(token, token));
    EXPECT_TRUE(tokens_equal("", ""));
    EXPECT_FALSE(tokens_equal(token, ""));
    EXPECT_FALSE(tokens_equal("", token));
    EXPECT_FALSE(tokens_equal(token, token.substr(0, 31)));
    EXPECT_FALSE(tokens_equal(token, token + "0"));
    // Positions 0, 15 and 31 probe the first, a middle and the last byte.
    for (std::size_t i : {0u, 15u, 31u}) {
        std::string other = token;
        other[i] = 'x';
        EXPECT_FALSE(tokens_equal(token, other)) << "difference at " << i;
    }
    EXPECT_FALSE(tokens_equal(token, "0123456789ABCDEF0123456789ABCDEF"));
    // The explicit length 3 keeps the NUL inside each string, so only the third byte differs.
    EXPECT_FALSE(tokens_equal(std::string("a\0b", 3), std::string("a\0c", 3)));
}

// The first pair whose key matches exactly wins, and later duplicates are ignored. Keys are
// case-sensitive, and percent-encoded keys are not decoded. An empty value comes back as "" rather
// than nullopt.
TEST(UploadRules, QueryParamTakesTheFirstExactKey) {
    const std::vector<std::pair<std::string, std::string>> query = {
        {"name", "a.txt"}, {"Name", "upper"}, {"name", "b.txt"}, {"id", ""}, {"n%61me", "encoded"}};
    EXPECT_EQ(query_param(query, "name"), "a.txt");
    EXPECT_EQ(query_param(query, "Name"), "upper");
    EXPECT_EQ(query_param(query, "id"), "");
    EXPECT_EQ(query_param(query, "size"), std::nullopt);
    EXPECT_EQ(query_param({}, "name"), std::nullopt);
}

// The result is the index just past the first CRLF CRLF. "GET / HTTP/1.1" is 14 bytes plus 4,
// giving 18, even when a body holds a second blank line. Bare LF pairs don't count. In "GET
// /\r\r\n\r\n" the match starts at index 6, giving 10.
TEST(UploadRules, HeadEndIsJustAfterTheFirstBlankLine) {
    struct Case {
        std::string bytes;
        std::optional<std::size_t> end;
    };
    const Case cases[] = {
        {"", std::nullopt},
        {"\r\n\r", std::nullopt},
        {"\r\n\r\n", 4},
        {"GET / HTTP/1.1\r\n\r\n", 18},
        {"GET / HTTP/1.1\r\n\r\nbody\r\n\r\n", 18},
        {"GET /\n\n", std::nullopt},
        {"GET /\r\n\n\r\n", std::nullopt},
        {"GET /\r\r\n\r\n", 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(find_head_end(c.bytes), c.end);
    }
}

TEST(UploadRules, PeerFilterAdmitsPrivateLoopbackAndLinkLocalOnly) {
    struct Case {
        const char* address;
        bool admitted;
    };
    const Case cases[] = {
        {"192.168.1.20", true}, {"10.1.2.3", true},      {"172.16.0.1", true},   {"172.31.255.255", true},
        {"169.254.1.1", true},  {"127.0.0.1", true},     {"127.255.0.9", true},  {"10.255.255.255", true},
        {"172.15.0.1", false},  {"172.32.0.1", false},   {"169.253.1.1", false}, {"192.169.0.1", false},
        {"8.8.8.8", false},     {"100.64.0.1", false},   {"0.0.0.0", false},     {"198.51.100.2", false},
        {"::1", true},          {"fc00::1", true},       {"fdff::1", true},      {"fe80::1", true},
        {"febf::1", true},      {"fec0::1", false},      {"fbff::1", false},     {"2001:db8::1", false},
        {"::", false},          {"::ffff:10.0.0.1", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(is_admitted_peer(asio::ip::make_address(c.address)), c.admitted);
    }
}

// Statuses outside the table, such as 400 and 500, share the reason "Error". The rest of the head
// is fixed: JSON type, the given length, Connection: close and the blank line.
TEST(UploadRules, ResponseHeadIsByteExact) {
    struct Case {
        std::uint16_t status;
        const char* reason;
    };
    const Case cases[] = {{200, "OK"},       {401, "Unauthorized"},      {403, "Forbidden"}, {404, "Not Found"},
                          {409, "Conflict"}, {413, "Payload Too Large"}, {400, "Error"},     {500, "Error"}};
    for (const auto& c : cases) {
        EXPECT_EQ(format_response_head(c.status, 26),
                  std::string("HTTP/1.1 ") + std::to_string(c.status) + " " + c.reason +
                      "\r\nContent-Type: application/json\r\nContent-Length: 26\r\nConnection: close\r\n\r\n");
    }
    // Pinning these lengths catches any edit to the fixed reply texts.
    EXPECT_EQ(chunk_too_large_body.size(), 27u);
    EXPECT_EQ(request_failed_body.size(), 26u);
    EXPECT_EQ(ping_reply_body.size(), 11u);
    // IPv4 peers print as address:port with no brackets.
    EXPECT_EQ(format_peer(asio::ip::tcp::endpoint(asio::ip::make_address("192.168.1.20"), 51000)),
              "192.168.1.20:51000");
}

TEST(UploadRules, ReplyBodiesAreCompactWithKeysInByteOrder) {
    // Keys sort by byte, so "done" precedes "ok" and "written", with no spaces anywhere.
    EXPECT_EQ(upload_progress_body(1048576), R"({"done":false,"ok":true,"written":1048576})");
    EXPECT_EQ(offset_conflict_body(0), R"({"error":"offset","expected":0})");
    const std::string digest(64, 'a');
    EXPECT_EQ(upload_complete_body("photo (1).jpg", digest, 5),
              R"({"done":true,"name":"photo (1).jpg","ok":true,"sha256":")" + digest + R"(","written":5})");
    // Quotation marks and reverse solidi are escaped; other characters stay UTF-8.
    EXPECT_EQ(upload_complete_body("a\"b\\с.txt", digest, 4294967296ULL),
              R"({"done":true,"name":"a\"b\\с.txt","ok":true,"sha256":")" + digest +
                  R"(","written":4294967296})");
}

}  // namespace
}  // namespace korvelund
