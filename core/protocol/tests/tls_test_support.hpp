#pragma once

// Certificates made at test time and a one-connection TLS server on loopback
// that presents them.

#include "common/async_runtime.hpp"
#include "protocol/http.hpp"
#include "protocol/tls.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace orvan::testing {

// A file of the protocol tests' data folder (certificates made once).
inline std::string fixture(const char* name) {
    std::ifstream in(std::string(ORVAN_SOURCE_DIR) + "/core/protocol/tests/data/" + name);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;

inline KeyPtr ec_key() {
    return KeyPtr(EVP_EC_gen("P-256"));
}

inline KeyPtr rsa_key(unsigned bits) {
    return KeyPtr(EVP_RSA_gen(bits));
}

// One certificate and its key, both as PEM.
struct Issued {
    CertPtr cert;
    KeyPtr key;

    std::string cert_pem() const {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert.get());
        return drain(bio);
    }
    // The certificate followed by its key, as the test server takes it.
    std::string chain_pem() const {
        BIO* bio = BIO_new(BIO_s_mem());
        PEM_write_bio_X509(bio, cert.get());
        PEM_write_bio_PrivateKey(bio, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
        return drain(bio);
    }

private:
    static std::string drain(BIO* bio) {
        char* data = nullptr;
        long n = BIO_get_mem_data(bio, &data);
        std::string out(data, static_cast<std::size_t>(n));
        BIO_free(bio);
        return out;
    }
};

inline void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (!ext)
        throw std::runtime_error("bad certificate extension");
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `key`, named `common_name`, with the subjectAltName entries
// given ("DNS:localhost,IP:127.0.0.1"; none when empty), signed by `issuer`
// (self-signed when absent). A CA certificate when `ca` is set.
inline Issued issue(KeyPtr key, const std::string& common_name, const std::string& alt_names,
                    const Issued* issuer, bool ca = false) {
    CertPtr cert(X509_new());
    X509_set_version(cert.get(), 2);
    static long serial = 1000;
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7 * 24 * 3600);
    X509_set_pubkey(cert.get(), key.get());
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                               0);
    X509* signer_cert = issuer ? issuer->cert.get() : cert.get();
    EVP_PKEY* signer_key = issuer ? issuer->key.get() : key.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer_cert));
    if (ca) {
        add_extension(cert.get(), signer_cert, NID_basic_constraints, "critical,CA:TRUE");
        add_extension(cert.get(), signer_cert, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        add_extension(cert.get(), signer_cert, NID_basic_constraints, "CA:FALSE");
        add_extension(cert.get(), signer_cert, NID_ext_key_usage, "serverAuth");
    }
    add_extension(cert.get(), signer_cert, NID_subject_key_identifier, "hash");
    if (!alt_names.empty())
        add_extension(cert.get(), signer_cert, NID_subject_alt_name, alt_names.c_str());
    if (X509_sign(cert.get(), signer_key, EVP_sha256()) == 0)
        throw std::runtime_error("cannot sign the test certificate");
    return Issued{std::move(cert), std::move(key)};
}

// A one-connection TLS server on a free loopback port presenting `chain_pem`
// (certificate and key). It sends "hello" and closes its side cleanly. The
// server's own security level is 0 so that it can present weak keys and old
// protocol versions for the client to refuse.
class TlsServer {
public:
    TlsServer(asio::io_context& io, const std::string& chain_pem,
              std::optional<int> max_version = std::nullopt)
        : state_(std::make_shared<State>(io)) {
        SSL_CTX* native = state_->ctx.native_handle();
        SSL_CTX_set_security_level(native, 0);
        if (max_version) {
            SSL_CTX_set_min_proto_version(native, 0);
            SSL_CTX_set_max_proto_version(native, *max_version);
        }
        state_->ctx.use_certificate_chain(asio::buffer(chain_pem));
        state_->ctx.use_private_key(asio::buffer(chain_pem), asio::ssl::context::pem);
        asio::co_spawn(io, serve(state_), asio::detached);
    }
    // The client may be done before the server got to the connection: the
    // server's state stays with its task until that ends, and a connection
    // never made stops being waited for.
    ~TlsServer() {
        asio::post(state_->acceptor.get_executor(), [state = state_] {
            std::error_code ignored;
            state->acceptor.close(ignored);
        });
    }
    std::uint16_t port() const { return state_->acceptor.local_endpoint().port(); }

private:
    struct State {
        explicit State(asio::io_context& io)
            : ctx(asio::ssl::context::tls_server),
              acceptor(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}
        asio::ssl::context ctx;
        asio::ip::tcp::acceptor acceptor;
    };

    static asio::awaitable<void> serve(std::shared_ptr<State> state) {
        constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
        auto [ec, sock] = co_await state->acceptor.async_accept(nothrow);
        if (ec)
            co_return;
        asio::ssl::stream<asio::ip::tcp::socket> s(std::move(sock), state->ctx);
        auto [hec] = co_await s.async_handshake(asio::ssl::stream_base::server, nothrow);
        if (hec)
            co_return;
        co_await asio::async_write(s, asio::buffer(std::string_view("hello")), nothrow);
        co_await s.async_shutdown(nothrow);
    }
    std::shared_ptr<State> state_;
};

struct TlsOutcome {
    std::optional<protocol::ProtocolError> error;
    std::string received;
    bool ended = false;
};

// Connects to a fresh TlsServer as `host` and reads what it sends.
inline TlsOutcome tls_handshake(AsyncRuntime& rt, const std::string& chain_pem,
                                const std::string& host,
                                std::optional<int> server_max_version = std::nullopt) {
    using asio::ip::tcp;
    constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);
    TlsServer server(rt.io(), chain_pem, server_max_version);
    auto task = [&]() -> asio::awaitable<TlsOutcome> {
        TlsOutcome out;
        tcp::socket sock(co_await asio::this_coro::executor);
        auto [ec] =
            co_await sock.async_connect({asio::ip::address_v4::loopback(), server.port()}, nothrow);
        if (ec) {
            out.error = protocol::ProtocolError::io(ec);
            co_return out;
        }
        auto stream =
            co_await protocol::tls_connect(std::move(sock), host, protocol::tls_client_config());
        if (!stream) {
            out.error = stream.error();
            co_return out;
        }
        std::array<std::uint8_t, 3> buf{};
        for (;;) {
            auto n = co_await protocol::http_read_chunk(*stream, buf);
            if (!n) {
                out.error = protocol::ProtocolError::io(n.error());
                break;
            }
            if (*n == 0) {
                out.ended = true;
                break;
            }
            out.received.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        co_return out;
    };
    return rt.block_on(task());
}

} // namespace orvan::testing
