// The session certificate, read back from its DER bytes field by field.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "server/base/crypto.hpp"
#include "server/tls/certificate.hpp"
#include "server/tls/policy.hpp"

namespace korvelund {
namespace {

// Owns the certificate parsed from DER bytes and frees it on destruction; on bytes that do not
// parse, `cert` stays null, which each test checks before using it.
struct ParsedCertificate {
    explicit ParsedCertificate(const std::vector<std::uint8_t>& der) {
        const unsigned char* p = der.data();
        cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    }
    ~ParsedCertificate() { X509_free(cert); }
    X509* cert = nullptr;
};

// Gives the name in OpenSSL's one-line form, such as "/CN=Vorna Receiver", cut to fit the 256-byte
// buffer.
std::string name_text(const X509_NAME* name) {
    char buffer[256];
    X509_NAME_oneline(name, buffer, sizeof buffer);
    return buffer;
}

// Returns the time's stored characters as they are, such as "750101000000Z", taking the length
// from the string because its bytes are read without relying on a terminator.
std::string time_text(const ASN1_TIME* time) {
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(time)),
                       static_cast<std::size_t>(ASN1_STRING_length(time)));
}

// The alternative names as "DNS:..." / "IP:a.b.c.d" texts, in certificate order.
std::vector<std::string> alternative_names(X509* cert) {
    std::vector<std::string> out;
    // With no alternative-names extension this is null, and the loop below runs no times.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type == GEN_DNS) {
            out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName))));
        } else if (name->type == GEN_IPADD && ASN1_STRING_length(name->d.iPAddress) == 4) {
            const unsigned char* o = ASN1_STRING_get0_data(name->d.iPAddress);
            out.push_back("IP:" + std::to_string(o[0]) + "." + std::to_string(o[1]) + "." + std::to_string(o[2]) +
                          "." + std::to_string(o[3]));
        } else {
            out.push_back("other");
        }
    }
    GENERAL_NAMES_free(names);
    return out;
}

// The outcome of one in-memory connection: whether it completed, whether the client resumed an
// offered session, and the client's session afterwards.
struct Connected {
    bool ok = false;
    bool resumed = false;
    SSL_SESSION* session = nullptr;  // the client's, to offer next time; the caller frees it
};

// One client connection to `server_context` over a pair of memory pipes, at one protocol
// version, offering `resume` when given: the handshake, then one byte from the server, so
// that a TLS 1.3 client has taken in the tickets that follow the handshake.
Connected connect_in_memory(SSL_CTX* server_context, int version, SSL_SESSION* resume) {
    // The minimum and maximum are set to the same value, so the client speaks exactly one protocol
    // version.
    SSL_CTX* client_context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_min_proto_version(client_context, version);
    SSL_CTX_set_max_proto_version(client_context, version);
    SSL* client = SSL_new(client_context);
    SSL* server = SSL_new(server_context);
    BIO* client_end = nullptr;
    BIO* server_end = nullptr;
    // Each end of the pair reads what the other end wrote, so the two SSL objects talk without any
    // socket.
    BIO_new_bio_pair(&client_end, 0, &server_end, 0);
    SSL_set_bio(client, client_end, client_end);
    SSL_set_bio(server, server_end, server_end);
    SSL_set_connect_state(client);
    SSL_set_accept_state(server);
    if (resume != nullptr) SSL_set_session(client, resume);

    bool client_done = false;
    bool server_done = false;
    // Each handshake call advances until it needs the peer's bytes, so the two sides take turns;
    // if either is still unfinished after ten rounds, the result keeps `ok` false.
    for (int round = 0; round < 10 && !(client_done && server_done); ++round) {
        if (!client_done) client_done = SSL_do_handshake(client) == 1;
        if (!server_done) server_done = SSL_do_handshake(server) == 1;
    }
    Connected result;
    char byte = 'x';
    // Reading the server's byte makes the client process the session tickets that TLS 1.3 sends
    // after the handshake; a session taken before that read might not be offered again.
    if (client_done && server_done && SSL_write(server, &byte, 1) == 1 && SSL_read(client, &byte, 1) == 1) {
        result.ok = true;
        result.resumed = SSL_session_reused(client) == 1;
        // Takes a reference of its own, so the session outlives the freed connection.
        result.session = SSL_get1_session(client);
    }
    // Freed without a close, a connection's session would count as broken off and not
    // be offered again.
    SSL_set_shutdown(client, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
    SSL_free(client);
    SSL_free(server);
    // Only the client's context is freed here; the server context belongs to the caller.
    SSL_CTX_free(client_context);
    return result;
}

TEST(SessionCertificate, HasExactlyTheFieldsAPhoneChecks) {
    // The expected alternative names below come out in this order: the fixed DNS name, the
    // loopback address, then these two addresses in the order given.
    const auto identity = make_session_identity({"10.0.0.5", "192.168.1.20"});
    ASSERT_TRUE(identity) << identity.error();
    ParsedCertificate parsed(identity->certificate_der);
    X509* cert = parsed.cert;
    ASSERT_NE(cert, nullptr);

    EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
    EXPECT_EQ(name_text(X509_get_subject_name(cert)), "/CN=Vorna Receiver");
    EXPECT_EQ(name_text(X509_get_issuer_name(cert)), "/CN=Vorna Receiver");
    EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert)), 1);

    EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(cert)), V_ASN1_UTCTIME);
    EXPECT_EQ(time_text(X509_get0_notBefore(cert)), "750101000000Z");
    // UTCTime holds only two-digit years, so the end of this validity window has to be written as
    // GeneralizedTime.
    EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(cert)), V_ASN1_GENERALIZEDTIME);
    EXPECT_EQ(time_text(X509_get0_notAfter(cert)), "40960101000000Z");

    EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
    EVP_PKEY* key = X509_get0_pubkey(cert);
    ASSERT_NE(key, nullptr);
    EXPECT_TRUE(EVP_PKEY_is_a(key, "EC"));
    // Zero-filled, so that the comparison still sees a terminated string if the call writes
    // nothing.
    char group[64] = {};
    size_t group_length = 0;
    EVP_PKEY_get_group_name(key, group, sizeof group, &group_length);
    EXPECT_STREQ(group, "prime256v1");
    EXPECT_EQ(X509_verify(cert, key), 1) << "self-signed with its own key";

    // Serial: the first 20 bytes of SHA-256 over the uncompressed point, top bit cleared.
    unsigned char* point = nullptr;
    const std::size_t point_length = EVP_PKEY_get1_encoded_public_key(key, &point);
    // An uncompressed P-256 point is one prefix byte followed by two 32-byte coordinates: 1 + 32 +
    // 32 = 65.
    ASSERT_EQ(point_length, 65u);
    Sha256Digest digest = sha256({point, point_length});
    OPENSSL_free(point);
    // Clearing the top bit keeps the DER integer positive; a first byte of 0xC3, for example,
    // becomes 0x43.
    digest[0] &= 0x7f;
    BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    // Only the first 20 of the digest's 32 bytes form the expected serial.
    BIGNUM* expected = BN_bin2bn(digest.data(), 20, nullptr);
    EXPECT_EQ(BN_cmp(serial, expected), 0);
    EXPECT_FALSE(BN_is_negative(serial));
    BN_free(serial);
    BN_free(expected);

    // Exactly one extension: the alternative names, not critical.
    ASSERT_EQ(X509_get_ext_count(cert), 1);
    X509_EXTENSION* extension = X509_get_ext(cert, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_EXTENSION_get_object(extension)), NID_subject_alt_name);
    EXPECT_EQ(X509_EXTENSION_get_critical(extension), 0);
    EXPECT_EQ(alternative_names(cert),
              (std::vector<std::string>{"DNS:vorna.local", "IP:127.0.0.1", "IP:10.0.0.5", "IP:192.168.1.20"}));
}

TEST(SessionCertificate, AlternativeNamesKeepDuplicatesAndSkipNonAddresses) {
    // Loopback is always added, so passing it again shows as a second, duplicate entry.
    const auto fallback = make_session_identity({"127.0.0.1"});
    ASSERT_TRUE(fallback);
    ParsedCertificate a(fallback->certificate_der);
    EXPECT_EQ(alternative_names(a.cert), (std::vector<std::string>{"DNS:vorna.local", "IP:127.0.0.1", "IP:127.0.0.1"}));

    // A string that is not an address is left out, while the address after it is kept.
    const auto skipped = make_session_identity({"not an address", "10.1.2.3"});
    ASSERT_TRUE(skipped);
    ParsedCertificate b(skipped->certificate_der);
    EXPECT_EQ(alternative_names(b.cert), (std::vector<std::string>{"DNS:vorna.local", "IP:127.0.0.1", "IP:10.1.2.3"}));
}

// Two calls with the same addresses must still give different certificates and keys.
TEST(SessionCertificate, EveryIdentityIsNew) {
    const auto a = make_session_identity({"127.0.0.1"});
    const auto b = make_session_identity({"127.0.0.1"});
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->certificate_der, b->certificate_der);
    EXPECT_NE(a->key_pkcs8_der, b->key_pkcs8_der);
}

TEST(ServerTlsConfig, NeedsTheProcessWidePolicy) {
    const auto identity = make_session_identity({"127.0.0.1"});
    ASSERT_TRUE(identity);
    // The policy is installed once per process and the order of tests is not fixed, so the refusal
    // can only be checked when no earlier test has installed it.
    if (installed_tls_policy() == nullptr) {
        const auto refused = build_server_tls_config(*identity, 1);
        ASSERT_FALSE(refused);
        EXPECT_TRUE(refused.error().starts_with("tls config: "));
    }
    // Either this call installs the policy or an earlier test already did.
    EXPECT_TRUE(install_tls_policy() || installed_tls_policy() != nullptr);
    EXPECT_FALSE(install_tls_policy()) << "a second installation leaves the first in force";
    EXPECT_TRUE(build_server_tls_config(*identity, 1));
}

TEST(ServerTlsConfig, ASessionFromOneLaneResumesOnAnother) {
    ASSERT_TRUE(install_tls_policy() || installed_tls_policy() != nullptr);
    const auto identity = make_session_identity({"127.0.0.1"});
    ASSERT_TRUE(identity);
    const auto tls = build_server_tls_config(*identity, 2);
    ASSERT_TRUE(tls);
    // Each lane has its own context; a session made on one is expected to resume on the other.
    const std::shared_ptr<SSL_CTX> first_lane = ServerTls::for_lane(*tls, 0);
    const std::shared_ptr<SSL_CTX> second_lane = ServerTls::for_lane(*tls, 1);
    ASSERT_NE(first_lane.get(), second_lane.get());
    // With two lanes, lane 3 maps to the same context as lane 1 (3 mod 2 = 1).
    EXPECT_EQ(ServerTls::for_lane(*tls, 3).get(), second_lane.get()) << "lanes beyond the count wrap around";

    for (const int version : {TLS1_3_VERSION, TLS1_2_VERSION}) {
        SCOPED_TRACE(version);
        const Connected fresh = connect_in_memory(first_lane.get(), version, nullptr);
        ASSERT_TRUE(fresh.ok);
        EXPECT_FALSE(fresh.resumed);
        // The session from the first lane is offered to the second lane's context.
        const Connected again = connect_in_memory(second_lane.get(), version, fresh.session);
        EXPECT_TRUE(again.ok);
        EXPECT_TRUE(again.resumed);
        // The second session may be null when that connection failed; both are freed on every
        // pass.
        SSL_SESSION_free(fresh.session);
        SSL_SESSION_free(again.session);
    }
}

}  // namespace
}  // namespace korvelund
