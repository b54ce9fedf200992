// A tiny HTTPS server on 127.0.0.1 for the banner tests, with certificates from a CA made
// in the test: fixed answers per path, and a record of the connections and requests seen.
// Made with PlainHttp, it speaks HTTP without TLS, to show that nothing is fetched that way.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <array>

#include <asio/buffer.hpp>
#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read_until.hpp>
#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace korvelund::testing {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// Writes the certificate as PEM into a memory BIO; the pointer from BIO_get_mem_data points into
// that BIO's buffer, so the text is copied into the string before the BIO is freed at the end of
// scope.
inline std::string to_pem(X509* certificate) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(bio.get(), certificate);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

inline std::string to_pem(EVP_PKEY* key) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    // The key is written unencrypted, with no cipher and no password, so the server context can
    // load it directly.
    PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

// Turns OpenSSL configuration text into an extension; the context names issuer and subject so that
// values such as "hash" for the subject key identifier can be derived. Text that does not parse
// throws. X509_add_ext adds a copy, so the local extension is freed afterwards.
inline void add_extension(X509* certificate, X509* issuer, int nid, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
    X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &context, nid, value);
    if (extension == nullptr) throw std::runtime_error("bad certificate extension");
    X509_add_ext(certificate, extension, -1);
    X509_EXTENSION_free(extension);
}

// A key pair and a certificate: a CA's when issuer is null, else a server's for 127.0.0.1.
struct TestIdentity {
    KeyPtr key{nullptr, EVP_PKEY_free};
    CertPtr certificate{nullptr, X509_free};

    static TestIdentity make(const char* common_name, const TestIdentity* issuer) {
        TestIdentity identity;
        identity.key.reset(EVP_EC_gen("P-256"));
        identity.certificate.reset(X509_new());
        X509* cert = identity.certificate.get();
        // Version value 2 means X.509 v3, which the extensions added below require.
        X509_set_version(cert, 2);
        // A process-wide counter gives each identity made in this process a distinct serial, even
        // across concurrent calls.
        static std::atomic<long> serial{1};
        ASN1_INTEGER_set(X509_get_serialNumber(cert), serial++);
        // Validity starts an hour in the past, so small clock differences do not make a fresh
        // certificate not yet valid, and ends a day from now.
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1,
                                   -1, 0);
        // With no issuer the certificate is self-signed: its issuer name is its own subject, and
        // below it is signed with its own key.
        X509* issuer_cert = issuer ? issuer->certificate.get() : cert;
        X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
        X509_set_pubkey(cert, identity.key.get());
        if (issuer == nullptr) {
            add_extension(cert, issuer_cert, NID_basic_constraints, "critical,CA:TRUE");
            add_extension(cert, issuer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
            add_extension(cert, issuer_cert, NID_subject_key_identifier, "hash");
        } else {
            add_extension(cert, issuer_cert, NID_basic_constraints, "critical,CA:FALSE");
            add_extension(cert, issuer_cert, NID_subject_alt_name, "IP:127.0.0.1");
            add_extension(cert, issuer_cert, NID_ext_key_usage, "serverAuth");
        }
        X509_sign(cert, issuer ? issuer->key.get() : identity.key.get(), EVP_sha256());
        return identity;
    }
};

struct CannedResponse {
    int status = 200;
    // Content-Length and Connection are appended by the server, so they must not be repeated here.
    std::string headers;  // raw header lines, each ending in \r\n
    std::string body;
};

// Tag type that selects the constructor without TLS.
struct PlainHttp {};

class TestHttpsServer {
public:
    TestHttpsServer(const TestIdentity& server_identity, const TestIdentity& issuer) : acceptor_(io_) {
        // The chain is the server certificate followed by the issuer's, so a client that trusts
        // the test CA can verify it. listen() comes last because the serving thread reads tls_ as
        // soon as it starts.
        tls_.emplace(asio::ssl::context::tls_server);
        const std::string chain = to_pem(server_identity.certificate.get()) + to_pem(issuer.certificate.get());
        tls_->use_certificate_chain(asio::buffer(chain));
        const std::string key = to_pem(server_identity.key.get());
        tls_->use_private_key(asio::buffer(key), asio::ssl::context::pem);
        listen();
    }

    // tls_ stays empty, so answer() skips the handshake and url() gives an http URL.
    explicit TestHttpsServer(PlainHttp) : acceptor_(io_) { listen(); }

    ~TestHttpsServer() {
        // serve() checks the flag only after accept returns, so one connection from here wakes it;
        // that connection is neither counted nor answered. join also waits for any answer in
        // progress.
        stopping_ = true;
        // Wakes the blocking accept so the thread sees the flag.
        asio::io_context io;
        asio::ip::tcp::socket poke(io);
        asio::error_code ignored;
        poke.connect({asio::ip::make_address_v4("127.0.0.1"), port_}, ignored);
        thread_.join();
    }

    void route(const std::string& path, CannedResponse response) {
        auto shared = std::make_shared<const CannedResponse>(std::move(response));
        std::lock_guard lock(mutex_);
        // A later route for the same path replaces the earlier one; a connection already answering
        // keeps its own shared pointer to the old response.
        routes_[path] = std::move(shared);
    }

    std::string url(const std::string& path) const {
        return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
    }

    // Request paths in arrival order, 404s included, copied under the lock.
    std::vector<std::string> requests() const {
        std::lock_guard lock(mutex_);
        return requests_;
    }
    // Counts every accepted connection, including those whose TLS handshake fails and that
    // therefore record no request.
    int connections() const { return connections_; }

private:
    void listen() {
        // Port 0 lets the system pick a free port; port_ is read before the thread starts, so
        // url() works as soon as the constructor returns.
        const asio::ip::tcp::endpoint local(asio::ip::make_address_v4("127.0.0.1"), 0);
        acceptor_.open(local.protocol());
        acceptor_.bind(local);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this] { serve(); });
    }

    void serve() {
        // One thread answers one connection at a time; an accept error is skipped and the loop
        // waits for the next.
        while (true) {
            asio::ip::tcp::socket socket(io_);
            asio::error_code error;
            acceptor_.accept(socket, error);
            if (stopping_) return;
            if (error) continue;
            ++connections_;
            answer(std::move(socket));
        }
    }

    void answer(asio::ip::tcp::socket socket) {
        if (!tls_) {
            answer_on(socket);
            return;
        }
        asio::ssl::stream<asio::ip::tcp::socket> stream(std::move(socket), *tls_);
        asio::error_code error;
        stream.handshake(asio::ssl::stream_base::server, error);
        // A failed handshake drops the connection before anything is read, so no request is
        // recorded for it.
        if (error) return;
        answer_on(stream);
        // Sends close_notify without waiting for the peer's.
        SSL_shutdown(stream.native_handle());
    }

    template <class Stream>
    void answer_on(Stream& stream) {
        asio::error_code error;
        asio::streambuf head;
        // Only the request head is read, up to the blank line; any request body is ignored.
        asio::read_until(stream, head, "\r\n\r\n", error);
        if (error) return;
        std::string line(asio::buffers_begin(head.data()), asio::buffers_end(head.data()));
        line = line.substr(0, line.find("\r\n"));
        const auto first_space = line.find(' ');
        // The path is the text between the first and last space of the request line, for example
        // "GET /a HTTP/1.1" gives "/a".
        const std::string path = line.substr(first_space + 1, line.rfind(' ') - first_space - 1);
        // Shared, not copied: a large body is held once, so the client's memory can be told apart.
        static const auto missing = std::make_shared<const CannedResponse>(
            CannedResponse{404, "Content-Type: text/plain\r\n", "missing"});
        std::shared_ptr<const CannedResponse> response = missing;
        {
            std::lock_guard lock(mutex_);
            requests_.push_back(path);
            if (auto it = routes_.find(path); it != routes_.end()) response = it->second;
        }
        // The head and the shared body go out in one gather write, so the body is never copied
        // into another string.
        const std::string response_head = "HTTP/1.1 " + std::to_string(response->status) + " Canned\r\n" +
                                          response->headers + "Content-Length: " +
                                          std::to_string(response->body.size()) + "\r\nConnection: close\r\n\r\n";
        const std::array<asio::const_buffer, 2> text{asio::buffer(response_head), asio::buffer(response->body)};
        asio::write(stream, text, error);
    }

    // io_ is declared before acceptor_, so it is constructed first and destroyed last, as the
    // acceptor needs.
    asio::io_context io_;
    std::optional<asio::ssl::context> tls_;
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_ = 0;
    // Atomic because the destructor sets it on one thread while serve() reads it on the server
    // thread.
    std::atomic<bool> stopping_{false};
    std::atomic<int> connections_{0};
    // Guards routes_ and requests_, which the test thread and the server thread both use; mutable
    // so the const requests() can lock it.
    mutable std::mutex mutex_;
    std::map<std::string, std::shared_ptr<const CannedResponse>> routes_;
    std::vector<std::string> requests_;
    std::thread thread_;
};

}  // namespace korvelund::testing
