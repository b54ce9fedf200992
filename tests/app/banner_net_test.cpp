// The banner against a local HTTPS server whose certificate comes from a CA made in the
// test and handed to the client; an untrusted server's certificate is never accepted.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "app_test_support.hpp"
#include "banner.hpp"
#include "server/base/crypto.hpp"
#include "server/tls/policy.hpp"
#include "test_https_server.hpp"

namespace korvelund {
namespace {

using testing::CannedResponse;
using testing::EnvOverride;
using testing::TestHttpsServer;
using testing::TestIdentity;

// Each test gets a fresh CA, a server certificate signed by it and an HTTPS server on loopback;
// env_ points both banner addresses at that server, and load() trusts only that CA.
class BannerTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so ca_ is declared before server_identity_,
    // whose certificate is signed through &ca_, and both come before server_ and the PEM copy of
    // the CA.
    BannerTest()
        : ca_(TestIdentity::make("Test Root", nullptr)),
          server_identity_(TestIdentity::make("127.0.0.1", &ca_)),
          server_(server_identity_, ca_),
          ca_pem_(testing::to_pem(ca_.certificate.get())) {
        // Installed before any fetch, so every load in the fixture runs under the same TLS policy.
        install_tls_policy();
        // The usual proxy variables are cleared so that the outcome of each fetch does not depend
        // on the environment the tests were started from.
        for (const char* proxy : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
            env_.set(proxy, std::nullopt);
        }
        env_.set("KORVELUND_BANNER_CONFIG", server_.url("/qv/banner.json"));
        env_.set("KORVELUND_BANNER_IMAGE", server_.url("/qv/qv.jpg"));
        // No debug copy is written unless a test sets this variable itself.
        env_.set("KORVELUND_DEBUG_BANNER", std::nullopt);
    }

    // Passes the test CA as PEM; the untrusted-certificate test calls load_banner() without it to
    // show that the built-in roots alone refuse this server.
    std::optional<BannerReply> load() { return load_banner(as_bytes(ca_pem_)); }

    // Counts over every request the server has seen since it started, so the count grows with each
    // load() in the same test.
    std::size_t requests_for(const std::string& path) const {
        const auto seen = server_.requests();
        return static_cast<std::size_t>(std::count(seen.begin(), seen.end(), path));
    }

    TestIdentity ca_;
    TestIdentity server_identity_;
    TestHttpsServer server_;
    std::string ca_pem_;
    // Declared last, so it is destroyed first and the variables are restored before the server and
    // identities go away.
    EnvOverride env_;
};

// Declared as image/png with a body the detector also maps to image/png; the fallback tests
// compare their replies against this body.
const CannedResponse png{200, "Content-Type: image/png\r\n", "\x89PNG-data"};

// One field of /proc/self/status, in KiB.
std::size_t status_kib(std::string_view field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // The ':' check keeps a field from matching a longer one that shares its start; std::stoul
        // skips the spaces after the colon and stops at the unit, so "VmRSS:  1234 kB" gives 1234.
        if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
            return std::stoul(line.substr(field.size() + 1));
        }
    }
    // A missing field or an unreadable file gives 0.
    return 0;
}

// Starts VmHWM afresh from the present resident size.
bool reset_peak_resident() {
    std::ofstream clear_refs("/proc/self/clear_refs");
    clear_refs << "5";
    clear_refs.flush();
    // The stream state after the flush shows whether the write was taken; the test asserts on it
    // before measuring.
    return static_cast<bool>(clear_refs);
}

// The description's image address replaces the default one: the GIF bytes are sniffed over the
// declared text/plain, the link is kept as written with its '&', and the default image is never
// requested.
TEST_F(BannerTest, DescriptionChoosesImageAndLink) {
    server_.route("/qv/banner.json", {200, "Content-Type: application/json\r\n",
                                      R"({"image":")" + server_.url("/other.gif") + R"(","link":"https://a.test/?x=1&y"})"});
    server_.route("/other.gif", {200, "Content-Type: text/plain\r\n", "GIF89a rest"});
    const auto reply = load();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data_uri, make_data_uri("image/gif", as_bytes("GIF89a rest")));
    EXPECT_EQ(reply->link, "https://a.test/?x=1&y");
    EXPECT_EQ(requests_for("/qv/qv.jpg"), 0u);
}

// Only a boolean false switches the banner off, and that answer is final: each load asks for the
// description once, with no image fetch and no second attempt.
TEST_F(BannerTest, EnabledFalseGivesNullWithoutImageRequestOrRetry) {
    for (const char* description : {R"({"enabled":false})", R"({"enabled":false,"link":"https://a.test/"})"}) {
        server_.route("/qv/banner.json", {200, "", description});
        server_.route("/qv/qv.jpg", png);
        // The request log keeps growing, so each round compares only the requests made after this
        // point.
        const auto before = server_.requests().size();
        EXPECT_FALSE(load()) << description;
        const auto seen = server_.requests();
        EXPECT_EQ(std::vector<std::string>(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end()),
                  std::vector<std::string>{"/qv/banner.json"});
    }
}

// Wrong types, unparsable text, a top-level array and non-200 statuses all count as no
// description: the default image is served and any link, such as the number 7, is dropped.
TEST_F(BannerTest, DescriptionThatDoesNotApplyFallsBackToDefaultImageWithoutLink) {
    const struct {
        const char* name;
        CannedResponse description;
    } cases[] = {
        {"enabled as string", {200, "", R"({"enabled":"false","link":7})"}},
        {"enabled as zero", {200, "", R"({"enabled":0})"}},
        {"enabled null", {200, "", R"({"enabled":null})"}},
        {"image a number", {200, "", R"({"image":42})"}},
        {"not JSON", {200, "", "{not json"}},
        {"array", {200, "", R"([{"enabled":false}])"}},
        {"status 404", {404, "", R"({"enabled":false})"}},
        {"status 500", {500, "", R"({"image":"https://127.0.0.1:1/x"})"}},
    };
    server_.route("/qv/qv.jpg", png);
    for (const auto& c : cases) {
        server_.route("/qv/banner.json", c.description);
        const auto reply = load();
        ASSERT_TRUE(reply) << c.name;
        EXPECT_EQ(reply->data_uri, make_data_uri("image/png", as_bytes(png.body))) << c.name;
        EXPECT_EQ(reply->link, std::nullopt) << c.name;
    }
}

// An empty address and one where nothing listens on port 1 both leave the description out and
// still give the default image.
TEST_F(BannerTest, UnreachableOrEmptyDescriptionAddressStillFetchesDefaultImage) {
    server_.route("/qv/qv.jpg", png);
    for (const char* address : {"", "https://127.0.0.1:1/qv/banner.json"}) {
        env_.set("KORVELUND_BANNER_CONFIG", address);
        const auto reply = load();
        ASSERT_TRUE(reply) << address;
        EXPECT_EQ(reply->data_uri, make_data_uri("image/png", as_bytes(png.body)));
    }
}

// A declared image type is passed through verbatim, case and parameters included; otherwise the
// bytes decide, and an unrecognised, empty or non-200 image gives no banner at all.
TEST_F(BannerTest, ImageTypeAndSizeRules) {
    // Built with an explicit length because a plain literal would stop at the first NUL; the
    // result is 4 + 4 + 4 = 12 bytes, one short of what the detector accepts as WEBP.
    const std::string riff12 = std::string("RIFF") + std::string("\0\0\0\0", 4) + "WEBP";
    const struct {
        const char* name;
        CannedResponse image;
        std::optional<std::string> mime;  // nullopt: no banner
    } cases[] = {
        {"declared type kept as received", {200, "Content-Type: IMAGE/PNG; q=1\r\n", "plain text"}, "IMAGE/PNG; q=1"},
        {"GIF sniffed from text/plain", {200, "Content-Type: text/plain\r\n", "GIF89a...."}, "image/gif"},
        {"12-byte WEBP", {200, "", riff12}, std::nullopt},
        {"13-byte WEBP", {200, "", riff12 + "x"}, "image/webp"},
        {"JPEG without type", {200, "", "\xFF\xD8\xFF"}, "image/jpeg"},
        {"type with a non-ASCII byte counts as absent", {200, "Content-Type: image/p\xC3\xA9g\r\n", "\xFF\xD8"},
         "image/jpeg"},
        {"unrecognised", {200, "Content-Type: text/html\r\n", "<html>"}, std::nullopt},
        {"empty body", {200, "Content-Type: image/png\r\n", ""}, std::nullopt},
        {"bad status", {404, "Content-Type: image/png\r\n", "\x89PNG"}, std::nullopt},
        {"one byte", {200, "Content-Type: image/x\r\n", "A"}, "image/x"},
    };
    for (const auto& c : cases) {
        server_.route("/qv/qv.jpg", c.image);
        const auto reply = load();
        if (!c.mime) {
            EXPECT_FALSE(reply) << c.name;
            continue;
        }
        ASSERT_TRUE(reply) << c.name;
        // The expected URI is assembled by hand, so the check covers the prefix, the chosen type
        // and the base64 of the exact body.
        EXPECT_EQ(reply->data_uri, "data:" + *c.mime + ";base64," + to_base64(as_bytes(c.image.body))) << c.name;
    }
    server_.route("/qv/qv.jpg", {200, "Content-Type: image/x\r\n", "A"});
    // Worked example: "A" is 0x41, whose six-bit groups 010000 and 010000 give "QQ", padded with
    // "==" to four characters.
    EXPECT_EQ(load()->data_uri, "data:image/x;base64,QQ==");
}

TEST_F(BannerTest, TenMebibytesAreAcceptedAndOneByteMoreIsRefused) {
    std::string body(max_banner_image_bytes, 'x');
    // The first two bytes are set to the JPEG marker so the body is sniffed as image/jpeg with no
    // Content-Type.
    body.replace(0, 2, "\xFF\xD8");
    server_.route("/qv/qv.jpg", {200, "", body});
    const auto reply = load();
    ASSERT_TRUE(reply);
    // Padded base64 turns n bytes into ceil(n/3)*4 characters, written here as (n + 2) / 3 * 4;
    // for n = 4 that is 2 * 4 = 8.
    EXPECT_EQ(reply->data_uri.size(), std::string("data:image/jpeg;base64,").size() + (body.size() + 2) / 3 * 4);

    // One byte past max_banner_image_bytes, the same image gives no banner at all.
    body.push_back('x');
    server_.route("/qv/qv.jpg", {200, "", body});
    EXPECT_FALSE(load());
}

TEST_F(BannerTest, DescriptionOverTheLimitCountsAsNone) {
    // A valid description padded to a given size, whose link shows whether it was read.
    auto padded = [](std::size_t size) {
        std::string text = R"({"link":"https://a.test/","pad":")";
        // The prefix is 33 characters and the closing "\"}" two more, so padded(100) appends 65
        // 'x' and returns exactly 100 bytes; sizes under 35 would underflow.
        text.append(size - text.size() - 2, 'x');
        return text + "\"}";
    };
    server_.route("/qv/qv.jpg", png);
    server_.route("/qv/banner.json", {200, "", padded(max_banner_config_bytes)});
    auto reply = load();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->link, "https://a.test/");

    // One byte over the limit the description is ignored as a whole: the default image comes back
    // and the link is gone.
    server_.route("/qv/banner.json", {200, "", padded(max_banner_config_bytes + 1)});
    reply = load();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data_uri, make_data_uri("image/png", as_bytes(png.body)));
    EXPECT_EQ(reply->link, std::nullopt);
    // Two requests, one per load: the refused description led to no second attempt.
    EXPECT_EQ(requests_for("/qv/banner.json"), 2u);
}

TEST_F(BannerTest, HugeDescriptionLeavesMemoryBounded) {
    // 32 MiB of empty objects: parsed, they would take gigabytes; read whole, 32 MiB more.
    std::string description = "[{}";
    // 32 << 20 is 33554432 bytes; reserving it up front keeps the appends from reallocating.
    description.reserve(32 << 20);
    while (description.size() + 4 < (32u << 20)) description += ",{}";
    description += "]";
    server_.route("/qv/banner.json", {200, "Content-Type: application/json\r\n", std::move(description)});
    server_.route("/qv/qv.jpg", png);

    // Read after the body has been built and handed to route(), so the bound measures what the
    // load adds on top.
    const std::size_t before = status_kib("VmRSS");
    // Without the reset, VmHWM would still hold the peak reached while building the 32 MiB string.
    ASSERT_TRUE(reset_peak_resident());
    std::optional<BannerReply> reply;
    // On a thread of its own, as the command runs off the thread that asked for it.
    std::thread([&] { reply = load(); }).join();
    // The thread has been joined, so this peak covers the whole load.
    const std::size_t peak = status_kib("VmHWM");
    const std::size_t after = status_kib("VmRSS");

    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->data_uri, make_data_uri("image/png", as_bytes(png.body)));
    EXPECT_EQ(reply->link, std::nullopt);
    // 16 MiB is half the 32 MiB body, so reading the description whole, let alone parsing it,
    // would push the peak past before + bound.
    const std::size_t bound_kib = 16 * 1024;
    EXPECT_LT(peak, before + bound_kib) << "resident before " << before << " KiB";
    EXPECT_LT(after, before + bound_kib) << "resident before " << before << " KiB";
}

TEST_F(BannerTest, OnlyHttpsIsSpoken) {
    TestHttpsServer plain(testing::PlainHttp{});
    plain.route("/qv/banner.json", {200, "", R"({"link":"https://evil.test/"})"});
    plain.route("/qv/qv.jpg", png);
    const std::string plain_image = plain.url("/qv/qv.jpg");
    server_.route("/qv/qv.jpg", png);
    server_.route("/redirect.png", {302, "Location: " + plain_image + "\r\n", ""});
    // Each case reaches for the plain server differently: http in the description, an upper-case
    // "HTTP" scheme built from substr(4), an address without a scheme from substr(7), an HTTPS
    // redirect to http, and an http default image; only a plain description address still yields
    // the HTTPS default image.
    const struct {
        const char* name;
        std::string config_url;
        std::string description;  // served at the HTTPS description address
        std::string default_image_url;
        bool banner;  // the HTTPS default image, with no link
    } cases[] = {
        {"image address over http", server_.url("/qv/banner.json"), R"({"image":")" + plain_image + R"("})",
         server_.url("/qv/qv.jpg"), false},
        {"image address in capitals", server_.url("/qv/banner.json"),
         R"({"image":"HTTP)" + plain_image.substr(4) + R"("})", server_.url("/qv/qv.jpg"), false},
        {"image address without a scheme", server_.url("/qv/banner.json"),
         R"({"image":")" + plain_image.substr(7) + R"("})", server_.url("/qv/qv.jpg"), false},
        {"redirect to http", server_.url("/qv/banner.json"), R"({"image":")" + server_.url("/redirect.png") + R"("})",
         server_.url("/qv/qv.jpg"), false},
        {"default image over http", server_.url("/qv/banner.json"), "{}", plain_image, false},
        {"description over http", plain.url("/qv/banner.json"), "", server_.url("/qv/qv.jpg"), true},
    };
    for (const auto& c : cases) {
        env_.set("KORVELUND_BANNER_CONFIG", c.config_url);
        env_.set("KORVELUND_BANNER_IMAGE", c.default_image_url);
        server_.route("/qv/banner.json", {200, "", c.description});
        // Connections are counted around each load, so the plain server must not even be connected
        // to, not merely left without requests.
        const int plain_connections = plain.connections();
        const auto reply = load();
        EXPECT_EQ(reply.has_value(), c.banner) << c.name;
        if (reply) {
            EXPECT_EQ(reply->data_uri, make_data_uri("image/png", as_bytes(png.body))) << c.name;
            EXPECT_EQ(reply->link, std::nullopt) << c.name;
        }
        EXPECT_EQ(plain.connections(), plain_connections) << c.name;
    }
}

// A 500 for the image fails the attempt; two requests at each address show the whole attempt,
// description included, is repeated once and no more.
TEST_F(BannerTest, AFailedAttemptIsRetriedOnceAtMost) {
    server_.route("/qv/qv.jpg", {500, "", "\x89PNG"});
    EXPECT_FALSE(load());
    EXPECT_EQ(requests_for("/qv/banner.json"), 2u);
    EXPECT_EQ(requests_for("/qv/qv.jpg"), 2u);
}

TEST_F(BannerTest, UntrustedCertificateIsNeverAccepted) {
    // A server whose CA the client was not given: both attempts fail in the handshake
    // (two requests each), and no request ever reaches it.
    TestIdentity stranger_ca = TestIdentity::make("Stranger Root", nullptr);
    TestIdentity stranger = TestIdentity::make("127.0.0.1", &stranger_ca);
    TestHttpsServer untrusted(stranger, stranger_ca);
    untrusted.route("/qv/banner.json", {200, "", R"({"link":"https://evil.test/"})"});
    untrusted.route("/qv/qv.jpg", png);
    env_.set("KORVELUND_BANNER_CONFIG", untrusted.url("/qv/banner.json"));
    env_.set("KORVELUND_BANNER_IMAGE", untrusted.url("/qv/qv.jpg"));
    EXPECT_FALSE(load());
    // Four connections are two attempts of two fetches each, the default image still being tried
    // after the description fails.
    EXPECT_EQ(untrusted.connections(), 4);
    EXPECT_TRUE(untrusted.requests().empty());

    // Nor is the test CA trusted through the built-in public roots, even when the system's
    // usual ways of naming a bundle point at it.
    testing::ScratchDir scratch;
    const auto bundle = scratch.path() / "ca.pem";
    std::ofstream(bundle) << ca_pem_;
    env_.set("SSL_CERT_FILE", bundle.string());
    env_.set("SSL_CERT_DIR", scratch.path().string());
    env_.set("CURL_CA_BUNDLE", bundle.string());
    env_.set("KORVELUND_BANNER_CONFIG", server_.url("/qv/banner.json"));
    env_.set("KORVELUND_BANNER_IMAGE", server_.url("/qv/qv.jpg"));
    server_.route("/qv/qv.jpg", png);
    // Without the test CA passed in, the loader relies on its built-in roots and the bundle
    // variables above make no difference, so the same server is refused before any request.
    EXPECT_FALSE(load_banner());
    EXPECT_TRUE(server_.requests().empty());
    // With the CA passed in, the same server answers, so the refusal above came from trust alone.
    EXPECT_TRUE(load());
}

TEST_F(BannerTest, DebugCopyHoldsTheImageAndItsFailureIsIgnored) {
    testing::ScratchDir scratch;
    server_.route("/qv/qv.jpg", png);
    const auto copy = scratch.path() / "banner.bin";
    env_.set("KORVELUND_DEBUG_BANNER", copy.string());
    ASSERT_TRUE(load());
    std::ifstream in(copy, std::ios::binary);
    // The copy holds the raw image bytes as served, not the data URI.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), png.body);

    // The parent folder does not exist, so writing the copy fails, and the load still succeeds.
    env_.set("KORVELUND_DEBUG_BANNER", (scratch.path() / "missing" / "banner.bin").string());
    EXPECT_TRUE(load());
}

TEST_F(BannerTest, BuiltInAddressesUnlessOverridden) {
    env_.set("KORVELUND_BANNER_CONFIG", std::nullopt);
    env_.set("KORVELUND_BANNER_IMAGE", std::nullopt);
    // With both variables unset the built-in addresses are used; an empty value stays empty rather
    // than being replaced, which the empty-address case relies on.
    EXPECT_EQ(banner_config_url(), "https://banner.korvelund.app/qv/banner.json");
    EXPECT_EQ(banner_image_url(), "https://banner.korvelund.app/qv/qv.jpg");
    env_.set("KORVELUND_BANNER_CONFIG", "");
    EXPECT_EQ(banner_config_url(), "");
}

}  // namespace
}  // namespace korvelund
