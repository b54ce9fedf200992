// The session identity: a fresh ECDSA P-256 key, its self-signed certificate, and the TLS
// server configuration built from them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/ssl.h>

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

// The session's TLS server configuration, one copy per worker lane, each in the lane's
// own context of the TLS library (see lane_library_context). The copies share one set of
// session-ticket keys, so a ticket issued on one lane resumes on any other.
class ServerTls {
public:
    ~ServerTls();
    ServerTls(const ServerTls&) = delete;
    ServerTls& operator=(const ServerTls&) = delete;

    // The copy for `lane` (modulo the lane count), made when a lane first asks for it: a
    // session whose connections never overlap builds only the first. Should making one
    // fail, the lane shares the first. The pointer keeps the whole configuration alive.
    static std::shared_ptr<SSL_CTX> for_lane(const std::shared_ptr<ServerTls>& tls, std::size_t lane);

private:
    friend std::expected<std::shared_ptr<ServerTls>, std::string> build_server_tls_config(
        const SessionIdentity& identity, std::size_t lanes);
    ServerTls(const SessionIdentity& identity, std::size_t lanes);
    std::expected<SSL_CTX*, std::string> make_copy(std::size_t lane) const;

    SessionIdentity identity_;
    std::array<unsigned char, 80> ticket_keys_{};  // a ticket's name, then its MAC and cipher keys
    std::mutex mutex_;
    std::vector<SSL_CTX*> copies_;  // one per lane, null until made
};

// TLS 1.2 and 1.3 under the process-wide policy, no client authentication, the one
// certificate and its key, for `lanes` worker lanes (at least one); the first lane's copy
// is made at once. Failures read "tls config: ...".
std::expected<std::shared_ptr<ServerTls>, std::string> build_server_tls_config(const SessionIdentity& identity,
                                                                              std::size_t lanes);

}  // namespace korvelund
