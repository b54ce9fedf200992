// Receiver sessions started for real on loopback: identity, TLS, tokens and release.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "loopback.hpp"
#include "../scratch_folder.hpp"
#include "server/base/crypto.hpp"
#include "server/session/payload.hpp"
#include "server/session/session.hpp"
#include "server/tls/policy.hpp"

namespace korvelund {
namespace {

using namespace std::chrono_literals;
using testing::close_socket;
using testing::connect_loopback;
using testing::no_socket;

// Filled only from a handshake that succeeded. The two signature fields stay NID_undef if the
// library reports no peer signature.
struct Handshake {
    std::string version;
    std::string suite;  // the standard (IANA) name
    std::string group;  // the key exchange's group
    int signature_type = NID_undef;
    int signature_digest = NID_undef;
    std::vector<std::uint8_t> certificate_der;
};

// A plain blocking OpenSSL client; max_version limits the protocol it offers, and
// `sigalgs`, when given, the signature schemes it lists, in its order of preference.
std::optional<Handshake> handshake(std::uint16_t port, int max_version, const char* sigalgs = nullptr) {
    const testing::SocketHandle socket = connect_loopback(port);
    if (socket == no_socket) return std::nullopt;
    // The limits are set on the context, before the SSL object is made from it, so the connection
    // inherits them.
    SSL_CTX* context = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(context, max_version);
    if (sigalgs != nullptr) SSL_CTX_set1_sigalgs_list(context, sigalgs);
    SSL* ssl = SSL_new(context);
    SSL_set_fd(ssl, static_cast<int>(socket));
    std::optional<Handshake> result;
    if (SSL_connect(ssl) == 1) {
        result.emplace();
        result->version = SSL_get_version(ssl);
        result->suite = SSL_CIPHER_standard_name(SSL_get_current_cipher(ssl));
        // The library marks a group it has no NID for with TLSEXT_nid_unknown. Masking that flag
        // out leaves a plain number for OBJ_nid2sn.
        result->group = OBJ_nid2sn(SSL_get_negotiated_group(ssl) & ~TLSEXT_nid_unknown);
        SSL_get_peer_signature_type_nid(ssl, &result->signature_type);
        SSL_get_peer_signature_nid(ssl, &result->signature_digest);
        // get1 returns a counted reference, which X509_free drops below.
        X509* peer = SSL_get1_peer_certificate(ssl);
        // The first call, with nullptr, only measures the DER length. The second writes into the
        // buffer sized from it and advances `out`.
        const int length = i2d_X509(peer, nullptr);
        result->certificate_der.resize(static_cast<std::size_t>(length));
        unsigned char* out = result->certificate_der.data();
        i2d_X509(peer, &out);
        X509_free(peer);
    }
    // Cleanup runs whether or not the handshake succeeded; a failed one returns an empty optional.
    SSL_free(ssl);
    SSL_CTX_free(context);
    close_socket(socket);
    return result;
}

class Session : public ::testing::Test {
protected:
    void SetUp() override {
        testing::prepare_sockets();
        install_tls_policy();
        // The folder is only named here, not created; start_receiver must make it. Eight
        // characters of a fresh token keep parallel runs apart.
        dir_ = std::filesystem::temp_directory_path() / ("korvelund-session-" + new_token().substr(0, 8));
    }
    void TearDown() override { testing::remove_folder_tree(dir_); }

    // Throws instead of asserting, so a failed start ends the test with the receiver's own error
    // text.
    ReceiverSession start(const std::filesystem::path& dir) {
        auto started = block_on(runtime_, start_receiver(runtime_, dir));
        if (!started) throw std::runtime_error(started.error());
        return std::move(*started);
    }

    Runtime runtime_;
    std::filesystem::path dir_;
};

TEST_F(Session, StartsFreshAndPresentsTheCertificateItPublishes) {
    // No override, so the default period applies. Before and after bracket the start: with before
    // 1000 and after 1001, expires_at must lie between 1060 and 1061.
    testing::unset_env("VORNA_ROTATE_SECS");
    const std::uint64_t before = unix_now();
    const ReceiverSession session = start(dir_ / "nested" / "downloads");
    const std::uint64_t after = unix_now();
    EXPECT_TRUE(std::filesystem::is_directory(dir_ / "nested" / "downloads"));

    const SessionInfo info = session_info(session);
    EXPECT_EQ(info.session_id.size(), 16u);
    EXPECT_EQ(info.session_id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(info.port, 0);
    EXPECT_FALSE(info.addresses.empty());

    const TokenState tokens = session.state().read_tokens();
    EXPECT_TRUE(tokens.previous.empty());
    EXPECT_GE(tokens.expires_at, before + 60);
    EXPECT_LE(tokens.expires_at, after + 60);
    EXPECT_NE(info.session_id, tokens.current.substr(0, 16)) << "the id is drawn separately from the token";

    // The TLS 1.3 handshake must reach AES-256-GCM and X25519. The SHA-256 of the certificate it
    // presents must equal the published fingerprint.
    const auto tls13 = handshake(info.port, TLS1_3_VERSION);
    ASSERT_TRUE(tls13) << "TLS 1.3 handshake failed";
    EXPECT_EQ(tls13->version, "TLSv1.3");
    EXPECT_EQ(tls13->suite, "TLS_AES_256_GCM_SHA384");
    EXPECT_EQ(tls13->group, "X25519") << "the first group the receiver offers";
    EXPECT_EQ(to_hex(sha256(tls13->certificate_der)), info.fingerprint);

    // Capped at TLS 1.2, an ECDHE_ECDSA suite shows that the certificate key is ECDSA.
    const auto tls12 = handshake(info.port, TLS1_2_VERSION);
    ASSERT_TRUE(tls12) << "TLS 1.2 handshake failed";
    EXPECT_EQ(tls12->version, "TLSv1.2");
    EXPECT_TRUE(tls12->suite.starts_with("TLS_ECDHE_ECDSA_WITH_")) << tls12->suite;
}

// ECDSA schemes in TLS 1.2 do not name a curve, so a server that took the client's first
// choice would sign with SHA-384 or SHA-512 under its P-256 key.
TEST_F(Session, SignsWithSha256WhateverTheClientListsFirst) {
    const ReceiverSession session = start(dir_);
    const std::uint16_t port = session_info(session).port;
    struct Case {
        int max_version;
        const char* client_sigalgs;
    };
    const Case cases[] = {
        {TLS1_2_VERSION, "ECDSA+SHA384:ECDSA+SHA256"},
        {TLS1_2_VERSION, "ECDSA+SHA512:ECDSA+SHA384:ECDSA+SHA256:RSA-PSS+SHA256"},
        {TLS1_2_VERSION, nullptr},
        {TLS1_3_VERSION, "ecdsa_secp384r1_sha384:ecdsa_secp521r1_sha512:ecdsa_secp256r1_sha256"},
    };
    // Each client list puts SHA-256 last or leaves the choice to the library's default list. The
    // server must still sign with an EC key and SHA-256.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.client_sigalgs ? c.client_sigalgs : "the library's default list");
        const auto seen = handshake(port, c.max_version, c.client_sigalgs);
        ASSERT_TRUE(seen) << "handshake failed";
        EXPECT_EQ(seen->signature_type, EVP_PKEY_EC);
        EXPECT_EQ(seen->signature_digest, NID_sha256);
    }
}

TEST_F(Session, TwoSessionsShareNothing) {
    // Both sessions use the same folder, yet port, certificate, id and token must all differ.
    const ReceiverSession first = start(dir_);
    const ReceiverSession second = start(dir_);
    const SessionInfo a = session_info(first);
    const SessionInfo b = session_info(second);
    EXPECT_NE(a.port, b.port);
    EXPECT_NE(a.fingerprint, b.fingerprint);
    EXPECT_NE(a.session_id, b.session_id);
    EXPECT_NE(first.state().read_tokens().current, second.state().read_tokens().current);
}

TEST_F(Session, RotatesOnAShortPeriod) {
    // The rotation period is read at start, so it is unset again as soon as the session runs.
    testing::set_env("VORNA_ROTATE_SECS", "1");
    const ReceiverSession session = start(dir_);
    testing::unset_env("VORNA_ROTATE_SECS");
    const std::string first = session.state().read_tokens().current;
    const std::string first_payload = build_qr_payload(session);

    const auto deadline = std::chrono::steady_clock::now() + 10s;
    TokenState now = session.state().read_tokens();
    // Polls every 20 ms for up to 10 s until the current token changes.
    while (now.current == first && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        now = session.state().read_tokens();
    }
    ASSERT_NE(now.current, first) << "no rotation within 10 s";
    EXPECT_EQ(now.previous, first) << "the first rotation makes the first token the previous one";
    EXPECT_LE(now.expires_at, unix_now() + 1);
    // The payload carries the token, so a rotation changes its text.
    EXPECT_NE(build_qr_payload(session), first_payload);
}

TEST_F(Session, ReleasedSessionClosesItsPortWhileDetachedTasksRunOn) {
    // Held in an optional so that reset() can end the session halfway through the test.
    std::optional<ReceiverSession> session(start(dir_));
    const std::uint16_t port = session_info(*session).port;
    const testing::SocketHandle probe = connect_loopback(port);
    ASSERT_NE(probe, no_socket) << "the session listens";
    close_socket(probe);

    std::atomic<bool> detached_done{false};
    // The lambda captures nothing and takes the flag as a parameter. A coroutine frame keeps its
    // parameters but not the lambda's captures, so the reference outlives the call.
    runtime_.spawn_detached([](std::atomic<bool>& done) -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 300ms);
        co_await timer.async_wait(asio::use_awaitable);
        done = true;
    }(detached_done));

    // Destroys the session while the detached timer is still pending. The same deadline then
    // bounds both the wait for refusal and the wait for the flag.
    session.reset();
    bool refused = false;
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!refused && std::chrono::steady_clock::now() < deadline) {
        const testing::SocketHandle socket = connect_loopback(port);
        refused = socket == no_socket;
        if (!refused) close_socket(socket);
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(refused) << "the old port still accepts";

    while (!detached_done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(detached_done) << "a detached task ends on its own, not with the session";
}

// The text is the failing system call's own: a file where the folder should be is "File
// exists", a file where a parent should be is "Not a directory".
TEST_F(Session, AFolderThatCannotBeMadeFailsWithTheSystemText) {
#ifdef _WIN32
    GTEST_SKIP() << "the texts here are Linux's; Windows' own are checked by the Windows tests";
#endif
    // "occupied" is a plain file. Asking for it as a folder fails with EEXIST (17), and asking for
    // anything beneath it fails with ENOTDIR (20).
    std::filesystem::create_directories(dir_);
    std::ofstream(dir_ / "occupied") << "a file, not a folder";
    const struct {
        std::filesystem::path dir;
        std::string error;
    } cases[] = {
        {dir_ / "occupied", "File exists (os error 17)"},
        {dir_ / "occupied" / "inner", "Not a directory (os error 20)"},
        {dir_ / "occupied" / "inner" / "deeper", "Not a directory (os error 20)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.dir.string());
        auto started = block_on(runtime_, start_receiver(runtime_, c.dir));
        // Stops at the first path that starts a session, since the error text would be
        // meaningless.
        ASSERT_FALSE(started);
        EXPECT_EQ(started.error(), c.error);
    }
}

}  // namespace
}  // namespace korvelund
