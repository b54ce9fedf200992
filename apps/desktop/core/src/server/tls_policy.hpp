// The process-wide TLS policy: protocol versions and algorithm lists that every TLS
// configuration of the program takes. Installed once by main, before any configuration.
#pragma once

#include <expected>
#include <string>

#include <openssl/ssl.h>

namespace korvelund {

struct TlsPolicy {
    // Each list in order of preference, in OpenSSL's spelling.
    std::string tls13_ciphersuites;
    std::string tls12_ciphers;
    std::string groups;
    std::string signature_schemes;
};

// The policy's content. X25519MLKEM768 leads the group list where the TLS library knows it;
// OpenSSL 3.0 does not, so the list starts at x25519 there.
TlsPolicy default_tls_policy();

// Installs the default policy for the whole process. Only the first call installs; a later
// one leaves the installed policy in force and returns false.
bool install_tls_policy();

// The installed policy, or nullptr before install_tls_policy.
const TlsPolicy* installed_tls_policy();

// Applies the installed policy to a TLS context: TLS 1.2 and 1.3 only, the lists above.
// Fails when no policy is installed or the library refuses a list.
std::expected<void, std::string> apply_tls_policy(SSL_CTX* context);

// The TLS library's most recent error text, and the error queue cleared.
std::string take_tls_error_text();

}  // namespace korvelund
