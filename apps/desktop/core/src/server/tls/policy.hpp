// The process-wide TLS policy: protocol versions and algorithm lists that every TLS
// configuration of the program takes. Installed once by main, before any configuration.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include <openssl/ssl.h>

namespace korvelund {

struct TlsPolicy {
    // Each list in order of preference, in OpenSSL's spelling.
    std::string tls13_ciphersuites;
    std::string tls12_ciphers;
    std::string groups;
    // Accepted when checking a peer's signature; a client also offers these.
    std::string signature_schemes;
    // What a server signs with. In TLS 1.2 an ECDSA scheme does not name the curve, so a
    // server taking the client's first choice would sign with SHA-384 or SHA-512 under a
    // P-256 key; the server's P-256 key signs with ecdsa_secp256r1_sha256 alone.
    std::string server_signature_schemes;
};

// The policy's content. The groups are x25519, P-256 and P-384, in this order: the hybrid
// X25519MLKEM768 is not among them, because OpenSSL 3.0, the TLS library here, has no
// such group.
TlsPolicy default_tls_policy();

// Installs the default policy for the whole process. Only the first call installs; a later
// one leaves the installed policy in force and returns false.
bool install_tls_policy();

// The installed policy, or nullptr before install_tls_policy.
const TlsPolicy* installed_tls_policy();

// Applies the installed policy to a TLS context: TLS 1.2 and 1.3 only, the lists above.
// Fails when no policy is installed or the library refuses a list.
std::expected<void, std::string> apply_tls_policy(SSL_CTX* context);

// The same for a server's context, which also gets the server's own signing list.
std::expected<void, std::string> apply_tls_server_policy(SSL_CTX* context);

// A context of the TLS library of its own for worker lane `lane`, so that the lanes'
// handshakes do not contend for one context's locks; nullptr (the library's default
// context) when one cannot be made. Made on first use and kept for the rest of the
// process: every thread that has used a context keeps state in it until the thread ends,
// so a context must outlive the threads, which a session's configuration does not.
OSSL_LIB_CTX* lane_library_context(std::size_t lane);

// The TLS library's most recent error text, and the error queue cleared.
std::string take_tls_error_text();

}  // namespace korvelund
