/*
 * Builds a session identity and serves TLS from it. make_session_identity generates a P-256 key
 * and signs a version 3 certificate with it, taking its serial from the key's hash and its
 * alternative names from a DNS name, loopback and the caller's addresses; it returns both as DER.
 * ServerTls keeps that identity and random session-ticket keys, and makes one SSL_CTX per lane, in
 * that lane's library context, when the lane first asks for it. build_server_tls_config makes lane
 * 0's copy at once, and for_lane falls back to it. The destructor frees every copy and wipes the
 * key bytes and ticket keys.
 */
#include "server/tls/certificate.hpp"

#include <algorithm>
#include <memory>

#include <asio/ip/address.hpp>

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "server/base/crypto.hpp"
#include "server/tls/policy.hpp"

namespace korvelund {

namespace {

// Turns an OpenSSL free function into a stateless unique_ptr deleter.
template <class T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using TimePtr = std::unique_ptr<ASN1_TIME, Deleter<ASN1_TIME, ASN1_TIME_free>>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, Deleter<PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO_free>>;

void free_general_names(GENERAL_NAMES* names) { GENERAL_NAMES_free(names); }
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, free_general_names>>;

// Prefixes the step's name to the text from take_tls_error_text, e.g. "keygen: " followed by that
// text.
std::unexpected<std::string> fail(const char* prefix) {
    return std::unexpected(std::string(prefix) + take_tls_error_text());
}

// One alternative name; the octets are the address in network order (4 or 16 bytes).
bool push_ip(GENERAL_NAMES* names, const unsigned char* octets, int length) {
    GENERAL_NAME* name = GENERAL_NAME_new();
    ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
    // OpenSSL's free functions accept null, so both objects can be freed whichever allocation
    // failed.
    if (name == nullptr || ip == nullptr || ASN1_OCTET_STRING_set(ip, octets, length) != 1) {
        GENERAL_NAME_free(name);
        ASN1_OCTET_STRING_free(ip);
        return false;
    }
    // The set0 call hands ip to name, so freeing name frees ip as well.
    GENERAL_NAME_set0_value(name, GEN_IPADD, ip);
    return sk_GENERAL_NAME_push(names, name) > 0;
}

bool push_ip_text(GENERAL_NAMES* names, const std::string& text) {
    asio::error_code error;
    const asio::ip::address address = asio::ip::make_address(text, error);
    // Not an IP address: skipped without a report. A zone suffix ("%eth0") is no part of an
    // address text either.
    if (error || (address.is_v6() && address.to_v6().scope_id() != 0)) return true;
    if (address.is_v4()) {
        const auto octets = address.to_v4().to_bytes();
        // IPv4 gives 4 octets, IPv6 gives 16.
        return push_ip(names, octets.data(), static_cast<int>(octets.size()));
    }
    const auto octets = address.to_v6().to_bytes();
    return push_ip(names, octets.data(), static_cast<int>(octets.size()));
}

NamesPtr make_alternative_names(const std::vector<std::string>& addresses) {
    // NamesPtr frees the stack and every name already pushed on each early return.
    NamesPtr names(sk_GENERAL_NAME_new_null());
    if (!names) return nullptr;
    GENERAL_NAME* dns = GENERAL_NAME_new();
    ASN1_IA5STRING* dns_text = ASN1_IA5STRING_new();
    if (dns == nullptr || dns_text == nullptr ||
        ASN1_STRING_set(dns_text, certificate_dns_name, -1) != 1) {
        GENERAL_NAME_free(dns);
        ASN1_IA5STRING_free(dns_text);
        return nullptr;
    }
    GENERAL_NAME_set0_value(dns, GEN_DNS, dns_text);
    // A failed push leaves dns unowned, so it is freed here.
    if (sk_GENERAL_NAME_push(names.get(), dns) <= 0) {
        GENERAL_NAME_free(dns);
        return nullptr;
    }
    if (!push_ip_text(names.get(), "127.0.0.1")) return nullptr;
    for (const auto& address : addresses) {
        if (!push_ip_text(names.get(), address)) return nullptr;
    }
    return names;
}

// The serial: the first 20 bytes of SHA-256 over the uncompressed public point, top bit
// cleared so that the INTEGER is positive.
bool set_serial(X509* cert, EVP_PKEY* key) {
    unsigned char* point = nullptr;
    const std::size_t length = EVP_PKEY_get1_encoded_public_key(key, &point);
    // Zero means nothing was encoded and there is nothing to free.
    if (length == 0) return false;
    const Sha256Digest digest = sha256({point, length});
    OPENSSL_free(point);
    unsigned char serial[20];
    std::copy_n(digest.begin(), 20, serial);
    // DER INTEGERs are two's complement. With the top bit clear, the value stays positive and fits
    // in 20 octets with no leading zero byte. For example, a first byte of 0xA3 becomes 0x23.
    serial[0] &= 0x7f;
    BnPtr number(BN_bin2bn(serial, sizeof serial, nullptr));
    return number && BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(cert)) != nullptr;
}

bool set_validity(X509* cert) {
    // A year from 1950 to 2049 is written as UTCTime, any other as GeneralizedTime.
    TimePtr not_before(ASN1_TIME_new());
    TimePtr not_after(ASN1_TIME_new());
    // Fixed bounds that do not depend on the current clock. The 12-digit string is parsed as
    // UTCTime, the 14-digit one as GeneralizedTime.
    return not_before && not_after && ASN1_TIME_set_string(not_before.get(), "750101000000Z") == 1 &&
           ASN1_TIME_set_string(not_after.get(), "40960101000000Z") == 1 &&
           X509_set1_notBefore(cert, not_before.get()) == 1 && X509_set1_notAfter(cert, not_after.get()) == 1;
}

std::vector<std::uint8_t> der_of(X509* cert) {
    // Two passes: with a null output the call only returns the length; the second call fills the
    // buffer. An empty result signals failure and is checked by the caller.
    const int length = i2d_X509(cert, nullptr);
    if (length <= 0) return {};
    std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    i2d_X509(cert, &out);
    return der;
}

std::vector<std::uint8_t> pkcs8_of(EVP_PKEY* key) {
    Pkcs8Ptr info(EVP_PKEY2PKCS8(key));
    if (!info) return {};
    // Same two-pass encoding as der_of, for the PKCS#8 form of the private key.
    const int length = i2d_PKCS8_PRIV_KEY_INFO(info.get(), nullptr);
    if (length <= 0) return {};
    std::vector<std::uint8_t> der(static_cast<std::size_t>(length));
    unsigned char* out = der.data();
    i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out);
    return der;
}

}  // namespace

std::expected<SessionIdentity, std::string> make_session_identity(const std::vector<std::string>& addresses) {
    PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!key) return fail("keygen: ");

    // The certificate's parameters: version 3, name, validity, serial, key, one extension.
    X509Ptr cert(X509_new());
    NamePtr name(X509_NAME_new());
    NamesPtr alternative_names = make_alternative_names(addresses);
    // The one name is both subject and issuer, which makes the certificate self-signed. The
    // alternative names go in as a non-critical extension.
    if (!cert || !name || !alternative_names || X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
        X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(certificate_common_name), -1, -1,
                                   0) != 1 ||
        X509_set_subject_name(cert.get(), name.get()) != 1 || X509_set_issuer_name(cert.get(), name.get()) != 1 ||
        !set_validity(cert.get()) || !set_serial(cert.get(), key.get()) ||
        X509_set_pubkey(cert.get(), key.get()) != 1 ||
        X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, alternative_names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
        return fail("cert params: ");
    }

    // X509_sign returns the signature's length, which is positive on success.
    if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return fail("self-signed: ");

    SessionIdentity identity{der_of(cert.get()), pkcs8_of(key.get())};
    if (identity.certificate_der.empty() || identity.key_pkcs8_der.empty()) return fail("self-signed: ");
    return identity;
}

ServerTls::ServerTls(const SessionIdentity& identity, std::size_t lanes)
    : identity_(identity), copies_(std::max<std::size_t>(lanes, 1)) {
    // One set of ticket keys, drawn once and given to every copy.
    fill_random(ticket_keys_);
}

ServerTls::~ServerTls() {
    // SSL_CTX_free ignores null, so slots that were never made are harmless here.
    for (SSL_CTX* copy : copies_) SSL_CTX_free(copy);
    OPENSSL_cleanse(ticket_keys_.data(), ticket_keys_.size());
    OPENSSL_cleanse(identity_.key_pkcs8_der.data(), identity_.key_pkcs8_der.size());
}

std::expected<SSL_CTX*, std::string> ServerTls::make_copy(std::size_t lane) const {
    // The key is decoded anew in each lane's library context so that it belongs to the same
    // context as the SSL_CTX using it.
    OSSL_LIB_CTX* const library = lane_library_context(lane);
    SSL_CTX* const context = SSL_CTX_new_ex(library, nullptr, TLS_server_method());
    if (!context) return std::unexpected(take_tls_error_text());
    if (auto applied = apply_tls_server_policy(context); !applied) {
        SSL_CTX_free(context);
        return std::unexpected(applied.error());
    }
    // No client certificate is requested.
    SSL_CTX_set_verify(context, SSL_VERIFY_NONE, nullptr);
    // The certificate is self-signed: the chain a phone gets is that one certificate. Left
    // to itself the TLS library would search its certificate store for issuers at every
    // handshake and find none.
    SSL_CTX_set_mode(context, SSL_MODE_NO_AUTO_CHAIN);
    // No record compression, whatever the library's defaults: it leaks secrets.
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION);

    // d2i advances the pointer it is given, so a local copy is passed rather than the vector's own
    // data.
    const unsigned char* key_bytes = identity_.key_pkcs8_der.data();
    Pkcs8Ptr info(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &key_bytes, static_cast<long>(identity_.key_pkcs8_der.size())));
    PkeyPtr key(info ? EVP_PKCS82PKEY_ex(info.get(), library, nullptr) : nullptr);
    if (!key ||
        SSL_CTX_use_certificate_ASN1(context, static_cast<int>(identity_.certificate_der.size()),
                                     identity_.certificate_der.data()) != 1 ||
        SSL_CTX_use_PrivateKey(context, key.get()) != 1 || SSL_CTX_check_private_key(context) != 1 ||
        SSL_CTX_set_tlsext_ticket_keys(context, const_cast<unsigned char*>(ticket_keys_.data()),
                                       static_cast<long>(ticket_keys_.size())) != 1) {
        // On any failure the half-built context is freed and nothing is stored.
        SSL_CTX_free(context);
        return std::unexpected(take_tls_error_text());
    }
    return context;
}

std::shared_ptr<SSL_CTX> ServerTls::for_lane(const std::shared_ptr<ServerTls>& tls, std::size_t lane) {
    // Serialises the lazy creation, so two lanes that map to one slot never both build it.
    const std::lock_guard lock(tls->mutex_);
    // With 4 slots, lane 6 uses slot 2.
    const std::size_t index = lane % tls->copies_.size();
    SSL_CTX*& copy = tls->copies_[index];
    if (copy == nullptr) {
        // On failure the slot stays null, so the next request for it tries again.
        if (auto made = tls->make_copy(index)) copy = *made;
    }
    // The aliasing constructor shares ownership of tls while pointing at the SSL_CTX, so the
    // context lives as long as any pointer handed out. The fallback is the slot
    // build_server_tls_config filled.
    return std::shared_ptr<SSL_CTX>(tls, copy != nullptr ? copy : tls->copies_.front());
}

std::expected<std::shared_ptr<ServerTls>, std::string> build_server_tls_config(const SessionIdentity& identity,
                                                                              std::size_t lanes) {
    // Built with new, because the constructor is private to this friend function.
    std::shared_ptr<ServerTls> tls(new ServerTls(identity, lanes));
    auto first = tls->make_copy(0);
    if (!first) return std::unexpected("tls config: " + first.error());
    tls->copies_.front() = *first;
    return tls;
}

}  // namespace korvelund
