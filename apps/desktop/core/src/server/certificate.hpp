// The session identity: a fresh ECDSA P-256 key, its self-signed certificate, and the TLS
// server configuration built from them.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <asio/ssl/context.hpp>

namespace korvelund {

inline constexpr const char* certificate_common_name = "Vorna Receiver";
inline constexpr const char* certificate_dns_name = "vorna.local";

struct SessionIdentity {
    std::vector<std::uint8_t> certificate_der;
    std::vector<std::uint8_t> key_pkcs8_der;
};

// A new key and certificate whose alternative names are "vorna.local", 127.0.0.1 and each
// entry of `addresses` that parses as an IP address, in order. Failures carry the step's
// prefix: "keygen: ", "cert params: " or "self-signed: ".
std::expected<SessionIdentity, std::string> make_session_identity(const std::vector<std::string>& addresses);

// TLS 1.2 and 1.3 under the process-wide policy, no client authentication, the one
// certificate and its key. Failures read "tls config: ...".
std::expected<std::shared_ptr<asio::ssl::context>, std::string> build_server_tls_config(
    const SessionIdentity& identity);

}  // namespace korvelund
