// The banner's pure parts: image type detection, the data URI and the reply's JSON text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "banner.hpp"
#include "ca_bundle.hpp"

namespace korvelund {
namespace {

// Copies the text's bytes unchanged, high bytes included, into the vector form the banner
// functions take.
std::vector<std::uint8_t> bytes_of(std::string_view text) { return {text.begin(), text.end()}; }

// A declared type starting with "image/" is returned verbatim, even bare "image/", while "image"
// alone is not; otherwise the leading bytes decide, each signature needing its full length (WEBP
// needs 13 bytes), and anything else gives application/octet-stream.
TEST(DetectImageMime, FirstMatchingRuleWins) {
    const struct {
        std::string bytes;
        std::string content_type;
        std::string expected;
    } cases[] = {
        // A declared image type is taken as received, whatever the bytes.
        {"not an image", "IMAGE/PNG; charset=x", "IMAGE/PNG; charset=x"},
        {"GIF89a", "image/", "image/"},
        {"GIF89a", "image", "image/gif"},
        {"GIF89a...", "text/plain", "image/gif"},
        {"GIF87a", "", "image/gif"},
        {"GIF8", "", "application/octet-stream"},
        {"GIF88a", "", "application/octet-stream"},
        {"\x89PNG", "", "image/png"},
        {"\x89PN", "", "application/octet-stream"},
        {"\xFF\xD8", "application/octet-stream", "image/jpeg"},
        {"\xFF", "", "application/octet-stream"},
        {"RIFF1234WEBP", "", "application/octet-stream"},
        {"RIFF1234WEBPx", "", "image/webp"},
        {"RIFF1234WEBQx", "", "application/octet-stream"},
        {"", "", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(detect_image_mime(bytes_of(c.bytes), c.content_type), c.expected)
            << '"' << c.bytes << "\" / \"" << c.content_type << '"';
    }
}

TEST(MakeDataUri, StandardPaddedBase64) {
    EXPECT_EQ(make_data_uri("image/png", bytes_of("A")), "data:image/png;base64,QQ==");
    EXPECT_EQ(make_data_uri("image/png", bytes_of("AB")), "data:image/png;base64,QUI=");
    // These three bytes encode to "+/+/", showing the standard alphabet with '+' and '/' rather
    // than the URL-safe one.
    EXPECT_EQ(make_data_uri("image/gif", bytes_of("\xfb\xff\xbf")), "data:image/gif;base64,+/+/");
}

// data_uri is written before link, quotes inside the link are escaped, and a missing link is
// written as null rather than left out.
TEST(SerializeBannerReply, KeysInOrderAndLinkOrNull) {
    EXPECT_EQ(serialize_banner_reply({"data:image/png;base64,QQ==", "https://x.test/?a=\"b\""}),
              R"({"data_uri":"data:image/png;base64,QQ==","link":"https://x.test/?a=\"b\""})");
    EXPECT_EQ(serialize_banner_reply({"data:image/png;base64,QQ==", std::nullopt}),
              R"({"data_uri":"data:image/png;base64,QQ==","link":null})");
}

TEST(BuiltInRoots, ArePublicWebRootsThatParse) {
    const auto pem = built_in_root_certificates();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    std::vector<std::string> names;
    // The loop ends at the first block that does not read as a certificate, so a broken entry
    // would cut the count short of the minimum of 100; names longer than the buffer are truncated.
    while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
        char name[256] = {};
        X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
        names.emplace_back(name);
        X509_free(certificate);
    }
    EXPECT_GE(names.size(), 100u);
    for (const char* root : {"ISRG Root X1", "DigiCert Global Root G3", "GlobalSign Root R46"}) {
        EXPECT_NE(std::find(names.begin(), names.end(), root), names.end()) << root;
    }
}

}  // namespace
}  // namespace korvelund
