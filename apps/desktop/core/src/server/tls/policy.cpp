/*
 * Keeps one process-wide TLS policy and applies it to OpenSSL contexts. install_tls_policy builds
 * the default policy once and publishes it through an atomic pointer. apply_tls_policy and
 * apply_tls_server_policy read that pointer and fail until it is set, so installing must come
 * before any context is configured. lane_library_context creates one library context per worker
 * lane on first use, and take_tls_error_text turns the library's error queue into the text of a
 * failed result.
 */
#include "server/tls/policy.hpp"

#include <atomic>
#include <mutex>
#include <vector>

#include <openssl/err.h>

namespace korvelund {

namespace {

std::once_flag install_once;
// Null until the first install. The release store pairs with the acquire load in
// installed_tls_policy, so a reader that sees the pointer also sees the fully built strings.
std::atomic<const TlsPolicy*> installed{nullptr};

}  // namespace

TlsPolicy default_tls_policy() {
    return TlsPolicy{
        .tls13_ciphersuites = "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256",
        .tls12_ciphers = "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
                         "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-AES256-GCM-SHA384:"
                         "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305",
        .groups = "X25519:P-256:P-384",
        .signature_schemes = "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ecdsa_secp521r1_sha512:ed25519:"
                             "rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:"
                             "rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256",
        .server_signature_schemes = "ecdsa_secp256r1_sha256:ed25519:"
                                    "rsa_pss_rsae_sha512:rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:"
                                    "rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256",
    };
}

bool install_tls_policy() {
    // Set only inside the lambda, so only the caller whose call ran it returns true; callers that
    // arrive at the same time wait in call_once and then return false.
    bool installed_now = false;
    std::call_once(install_once, [&] {
        // Lives for the whole process, like the provider it stands for.
        installed.store(new TlsPolicy(default_tls_policy()), std::memory_order_release);
        installed_now = true;
    });
    return installed_now;
}

const TlsPolicy* installed_tls_policy() { return installed.load(std::memory_order_acquire); }

OSSL_LIB_CTX* lane_library_context(std::size_t lane) {
    static std::mutex mutex;
    // Never freed, like the contexts in it; at most one per processor.
    static auto* const contexts = new std::vector<OSSL_LIB_CTX*>();
    const std::lock_guard lock(mutex);
    // Grows with null slots: asking for lane 3 on an empty table gives four slots, and slots 0 to
    // 2 stay null until they are asked for.
    if (contexts->size() <= lane) contexts->resize(lane + 1, nullptr);
    OSSL_LIB_CTX*& context = (*contexts)[lane];
    // A failed creation leaves the slot null, so the next call for that lane tries again. The lock
    // is held throughout, so two callers never make two contexts for one lane.
    if (context == nullptr) context = OSSL_LIB_CTX_new();
    return context;
}

std::string take_tls_error_text() {
    // Reads the newest queued error without removing it; ERR_clear_error below then drops the
    // whole queue, older entries included.
    unsigned long code = ERR_peek_last_error();
    std::string text;
    if (code != 0) {
        char buffer[256];
        // Writes at most 255 characters plus the terminator and cuts longer text.
        ERR_error_string_n(code, buffer, sizeof buffer);
        text = buffer;
    } else {
        text = "unknown TLS library error";
    }
    ERR_clear_error();
    return text;
}

std::expected<void, std::string> apply_tls_policy(SSL_CTX* context) {
    const TlsPolicy* policy = installed_tls_policy();
    if (policy == nullptr) {
        return std::unexpected("no process-wide TLS provider is installed");
    }
    // Stops at the first call that fails, so the text names that call's error; settings made
    // before it stay on the context.
    if (SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(context, TLS1_3_VERSION) != 1 ||
        SSL_CTX_set_ciphersuites(context, policy->tls13_ciphersuites.c_str()) != 1 ||
        SSL_CTX_set_cipher_list(context, policy->tls12_ciphers.c_str()) != 1 ||
        SSL_CTX_set1_groups_list(context, policy->groups.c_str()) != 1 ||
        SSL_CTX_set1_sigalgs_list(context, policy->signature_schemes.c_str()) != 1) {
        return std::unexpected(take_tls_error_text());
    }
    return {};
}

std::expected<void, std::string> apply_tls_server_policy(SSL_CTX* context) {
    if (auto applied = apply_tls_policy(context); !applied) return applied;
    // A server chooses its own signature from the "sigalgs" list and checks a peer's
    // signatures against the "client sigalgs" list, when one is set.
    const TlsPolicy* policy = installed_tls_policy();
    // The policy is non-null here because apply_tls_policy succeeded. This replaces the signing
    // list that the common step set, and the common list becomes the one used to check the peer.
    if (SSL_CTX_set1_sigalgs_list(context, policy->server_signature_schemes.c_str()) != 1 ||
        SSL_CTX_set1_client_sigalgs_list(context, policy->signature_schemes.c_str()) != 1) {
        return std::unexpected(take_tls_error_text());
    }
    return {};
}

}  // namespace korvelund
