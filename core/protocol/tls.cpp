#include "protocol/tls.hpp"

#include "common/text.hpp"
#include "protocol/public_suffix.hpp"
#include "protocol/trust_anchors.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/ip/address.hpp>
#include <asio/use_awaitable.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace orvan::protocol {

namespace {

constexpr auto nothrow = asio::experimental::as_tuple(asio::use_awaitable);

// OpenSSL's level 2: keys of at least 112 bits of strength (RSA and DH of
// 2048 bits), no SHA-1 signatures in the chain.
constexpr int kMinSecurityLevel = 2;

struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

std::mutex extra_mutex;
std::vector<std::string>& extra_anchors() {
    static std::vector<std::string> v;
    return v;
}
// Counts the changes to the extra anchors, so that a configuration built
// before one is not handed out after it.
std::uint64_t extra_generation = 0;

bool is_dns_name(std::string_view s) {
    if (s.empty() || s.size() > 254)
        return false;
    if (s.back() == '.')
        s.remove_suffix(1);
    if (s.empty() || s.size() > 253)
        return false;
    std::size_t start = 0;
    while (start <= s.size()) {
        auto dot = s.find('.', start);
        std::string_view label =
            s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return false;
        for (char c : label) {
            bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_';
            if (!ok)
                return false;
        }
        if (dot == std::string_view::npos)
            break;
        start = dot + 1;
    }
    return true;
}

// Whether the leaf names `host` exactly among its DNS entries.
bool names_exactly(X509* leaf, std::string_view host) {
    if (!host.empty() && host.back() == '.')
        host.remove_suffix(1);
    auto* names =
        static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
    bool found = false;
    for (int i = 0; names && i < sk_GENERAL_NAME_num(names) && !found; ++i) {
        const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
        if (name->type != GEN_DNS)
            continue;
        std::string_view dns(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                             static_cast<std::size_t>(ASN1_STRING_length(name->d.dNSName)));
        if (!dns.empty() && dns.back() == '.')
            dns.remove_suffix(1);
        found = ascii_iequals(dns, host);
    }
    GENERAL_NAMES_free(names);
    return found;
}

// The library matches a wildcard whatever stands beside it, so that a
// certificate for "*.co.uk" would vouch for every company in the UK. When
// the leaf matched the host only by such a wildcard (a host has one
// wildcard form, so nothing else could have matched but its exact name),
// the host counts as not named, as browsers have it.
int verify_peer(int preverified, X509_STORE_CTX* store) {
    if (preverified != 1 || X509_STORE_CTX_get_error_depth(store) != 0)
        return preverified;
    X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(store);
    const char* matched = X509_VERIFY_PARAM_get0_peername(param);
    if (!matched || wildcard_name_allowed(matched))
        return 1;
    const char* host = X509_VERIFY_PARAM_get0_host(param, 0);
    if (host && names_exactly(X509_STORE_CTX_get_current_cert(store), host))
        return 1;
    X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    return 0;
}

// Asio's text for an OpenSSL error is the library's own reason string.
std::string openssl_error_text(const std::error_code& ec) {
    return ec.message();
}

} // namespace

namespace {

// The element of DER text at `at` (tag and length included) and the bytes
// after it; only the definite, short forms a certificate uses.
std::optional<std::pair<std::span<const std::uint8_t>, std::span<const std::uint8_t>>>
der_element(std::span<const std::uint8_t> at) {
    if (at.size() < 2)
        return std::nullopt;
    std::size_t length = at[1];
    std::size_t head = 2;
    if (length & 0x80) {
        const std::size_t bytes = length & 0x7f;
        if (bytes == 0 || bytes > 4 || at.size() < 2 + bytes)
            return std::nullopt;
        length = 0;
        for (std::size_t k = 0; k < bytes; ++k)
            length = (length << 8) | at[2 + k];
        head += bytes;
    }
    if (length > at.size() - head)
        return std::nullopt;
    return std::pair(at.first(head + length), at.subspan(head + length));
}

// The subject name of a DER certificate, read without parsing the rest of
// it: Certificate { TBSCertificate { [0] version?, serial, signature,
// issuer, validity, subject, ... } ... }.
X509_NAME* subject_of(std::span<const std::uint8_t> der) {
    auto cert = der_element(der);
    if (!cert || cert->first[0] != 0x30)
        return nullptr;
    auto inside = [](std::span<const std::uint8_t> element) {
        return element.subspan(element[1] & 0x80 ? 2 + (element[1] & 0x7f) : 2);
    };
    auto tbs = der_element(inside(cert->first));
    if (!tbs || tbs->first[0] != 0x30)
        return nullptr;
    std::span<const std::uint8_t> rest = inside(tbs->first);
    if (!rest.empty() && rest[0] == 0xa0) { // the version
        auto version = der_element(rest);
        if (!version)
            return nullptr;
        rest = version->second;
    }
    for (int skipped = 0; skipped < 4; ++skipped) { // serial, signature, issuer, validity
        auto element = der_element(rest);
        if (!element)
            return nullptr;
        rest = element->second;
    }
    auto subject = der_element(rest);
    if (!subject || subject->first[0] != 0x30)
        return nullptr;
    const unsigned char* p = subject->first.data();
    return d2i_X509_NAME(nullptr, &p, static_cast<long>(subject->first.size()));
}

// The roots a configuration trusts, each parsed only once a chain asks for
// its subject. Parsing all of them up front (the library decodes every
// public key through its providers) took 40-60 ms of every process that
// made a connection, before its first handshake; a connection's chain names
// one or two of them.
class LazyAnchors {
public:
    LazyAnchors() = default;
    LazyAnchors(const LazyAnchors&) = delete;
    LazyAnchors& operator=(const LazyAnchors&) = delete;
    ~LazyAnchors() {
        for (Entry& e : entries_)
            X509_NAME_free(e.subject);
    }

    // False when its subject cannot be read: the caller adds it at once.
    bool add(std::span<const std::uint8_t> der) {
        X509_NAME* subject = subject_of(der);
        if (!subject)
            return false;
        entries_.push_back(Entry{subject, der});
        return true;
    }

    // Keeps a copy of DER text that the anchor list does not hold.
    bool add_owned(std::vector<std::uint8_t> der) {
        owned_.push_back(std::make_unique<std::vector<std::uint8_t>>(std::move(der)));
        if (add(*owned_.back()))
            return true;
        owned_.pop_back();
        return false;
    }

    // Puts every root named `name` into `store`: all of them at once, as
    // the store asks its lookups again only for a subject it holds nothing
    // of. False when none is named so.
    bool load(X509_STORE* store, const X509_NAME* name) const {
        bool any = false;
        for (const Entry& e : entries_) {
            if (X509_NAME_cmp(e.subject, name) != 0)
                continue;
            const unsigned char* p = e.der.data();
            X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(e.der.size())));
            any = (cert && X509_STORE_add_cert(store, cert.get()) == 1) || any;
        }
        return any;
    }

private:
    struct Entry {
        X509_NAME* subject;
        std::span<const std::uint8_t> der;
    };
    std::vector<Entry> entries_;
    std::vector<std::unique_ptr<std::vector<std::uint8_t>>> owned_;
};

int lazy_anchor_by_subject(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name,
                           X509_OBJECT* ret) {
    if (type != X509_LU_X509 || !name)
        return 0;
    const auto* anchors = static_cast<const LazyAnchors*>(X509_LOOKUP_get_method_data(lookup));
    X509_STORE* store = X509_LOOKUP_get_store(lookup);
    if (!anchors || !store || !anchors->load(store, name))
        return 0;
    // Answered as the library's own directory lookup answers: with the
    // store's object, whose reference the caller takes itself.
    if (!X509_STORE_lock(store))
        return 0;
    X509_OBJECT* found =
        X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name);
    X509* cert = found ? X509_OBJECT_get0_X509(found) : nullptr;
    const int ok = cert ? X509_OBJECT_set1_X509(ret, cert) : 0;
    X509_STORE_unlock(store);
    if (ok)
        X509_free(cert);
    return ok;
}

void free_lazy_anchors(X509_LOOKUP* lookup) {
    delete static_cast<LazyAnchors*>(X509_LOOKUP_get_method_data(lookup));
}

// One method for every configuration, never freed: a store's lookups point
// at it for as long as the store lives.
X509_LOOKUP_METHOD* lazy_anchor_method() {
    static X509_LOOKUP_METHOD* method = [] {
        X509_LOOKUP_METHOD* m = X509_LOOKUP_meth_new("orvan trust anchors");
        if (m) {
            X509_LOOKUP_meth_set_get_by_subject(m, lazy_anchor_by_subject);
            X509_LOOKUP_meth_set_free(m, free_lazy_anchors);
        }
        return m;
    }();
    return method;
}

void add_now(X509_STORE* store, std::span<const std::uint8_t> der) {
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert)
        X509_STORE_add_cert(store, cert.get());
}

std::vector<std::uint8_t> der_of(X509* cert) {
    const int size = i2d_X509(cert, nullptr);
    std::vector<std::uint8_t> der(size > 0 ? static_cast<std::size_t>(size) : 0);
    unsigned char* p = der.data();
    if (size <= 0 || i2d_X509(cert, &p) != size)
        der.clear();
    return der;
}

// Every root in `store`: each read once a chain names it where the store
// takes the lookup, else all of them now.
void add_anchors(X509_STORE* store, const std::vector<std::string>& extras) {
    auto anchors = std::make_unique<LazyAnchors>();
    X509_LOOKUP_METHOD* method = lazy_anchor_method();
    X509_LOOKUP* lookup = method ? X509_STORE_add_lookup(store, method) : nullptr;
    // Once set, the lookup owns it and frees it with the store.
    LazyAnchors* lazy =
        lookup && X509_LOOKUP_set_method_data(lookup, anchors.get()) ? anchors.release() : nullptr;
    for (const auto& anchor : builtin_trust_anchors())
        if (!lazy || !lazy->add(anchor.der))
            add_now(store, anchor.der);
    for (const auto& pem : extras) {
        BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
        X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
        BIO_free(bio);
        if (cert && (!lazy || !lazy->add_owned(der_of(cert.get()))))
            X509_STORE_add_cert(store, cert.get());
    }
}

std::shared_ptr<asio::ssl::context> build_client_config(const std::vector<std::string>& extras) {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    SSL_CTX* native = ctx->native_handle();
    // The system's OpenSSL configuration applies to every new context and may
    // be weaker than this program allows (a SECLEVEL=1 or MinProtocol=TLSv1
    // configuration lets RSA-1024 keys, SHA-1 signatures and old protocol
    // versions through): hold TLS 1.2 and security level 2 as floors, keeping
    // a stricter configuration as it is.
    int min_version = SSL_CTX_get_min_proto_version(native);
    if (min_version == 0 || min_version < TLS1_2_VERSION)
        SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    if (SSL_CTX_get_security_level(native) < kMinSecurityLevel)
        SSL_CTX_set_security_level(native, kMinSecurityLevel);
    SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION);

    X509_STORE* store = X509_STORE_new();
    add_anchors(store, extras);
    // The context owns the store from here; nothing else (no default paths,
    // no environment) adds to it.
    SSL_CTX_set_cert_store(native, store);
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, verify_peer);
    return ctx;
}

} // namespace

std::shared_ptr<asio::ssl::context> tls_client_config() {
    // Building one takes tens of milliseconds (a new library context and
    // every built-in root parsed into its store), which every connection
    // paid before its handshake; as none is modified once built, all share
    // one.
    // Never destroyed: freed at exit, the context could outlive the
    // library's own clean-up, which may be registered after it.
    static std::mutex& built_mutex = *new std::mutex;
    static std::shared_ptr<asio::ssl::context>& built = *new std::shared_ptr<asio::ssl::context>;
    static std::uint64_t built_generation = 0;
    std::lock_guard built_lock(built_mutex);
    std::vector<std::string> extras;
    std::uint64_t generation = 0;
    {
        std::lock_guard lock(extra_mutex);
        generation = extra_generation;
        if (built && built_generation == generation)
            return built;
        extras = extra_anchors();
    }
    built = build_client_config(extras);
    built_generation = generation;
    return built;
}

std::expected<TlsServerName, ProtocolError> tls_server_name(std::string_view host) {
    std::error_code ec;
    if (host.find(':') != std::string_view::npos) {
        // A zone ("%eth0") is no part of an address a certificate can name.
        (void)asio::ip::make_address_v6(std::string(host), ec);
        if (!ec && host.find('%') == std::string_view::npos)
            return TlsServerName{std::string(host), true};
        return std::unexpected(ProtocolError::tls("SNI 主机名非法"));
    }
    (void)asio::ip::make_address_v4(std::string(host), ec);
    if (!ec)
        return TlsServerName{std::string(host), true};
    if (is_dns_name(host))
        return TlsServerName{std::string(host), false};
    return std::unexpected(ProtocolError::tls("SNI 主机名非法"));
}

asio::awaitable<std::expected<MailStream, ProtocolError>>
tls_connect(asio::ip::tcp::socket socket, std::string_view host,
            std::shared_ptr<asio::ssl::context> config) {
    auto name = tls_server_name(host);
    if (!name)
        co_return std::unexpected(name.error());
    auto stream = std::make_unique<MailStream::Tls>(std::move(socket), *config);
    SSL* ssl = stream->native_handle();
    // The stream layer asks the library to free a connection's record
    // buffers whenever they run empty, which a mail download does after
    // nearly every record: each record then paid a buffer of some 17 KB
    // taken from the heap and given back, under the heap's lock shared with
    // the threads that parse and store the mail. Two buffers a connection
    // are kept instead.
    SSL_clear_mode(ssl, SSL_MODE_RELEASE_BUFFERS);
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // A name or address the library does not take would leave the peer's
    // identity unchecked: any certificate from a trusted root would pass.
    bool checked = false;
    // Only the subjectAltName entries name the peer: the Common Name of the
    // subject is never taken for a host name, as the library would otherwise
    // do for a certificate without DNS entries.
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS |
                                               X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
    if (name->is_address) {
        // Addresses are checked against the certificate's IP entries and are
        // never sent as a server name.
        checked = X509_VERIFY_PARAM_set1_ip_asc(param, name->host.c_str()) == 1;
    } else {
        checked = SSL_set_tlsext_host_name(ssl, name->host.c_str()) == 1 &&
                  X509_VERIFY_PARAM_set1_host(param, name->host.c_str(), name->host.size()) == 1;
    }
    if (!checked)
        co_return std::unexpected(ProtocolError::tls("SNI 主机名非法"));
    auto [ec] = co_await stream->async_handshake(asio::ssl::stream_base::client, nothrow);
    if (ec) {
        std::string text = openssl_error_text(ec);
        long verify = SSL_get_verify_result(ssl);
        if (verify != X509_V_OK)
            text += " (" + std::string(X509_verify_cert_error_string(verify)) + ")";
        co_return std::unexpected(ProtocolError::tls(std::move(text)));
    }
    co_return MailStream(std::move(stream), std::move(config));
}

namespace testing {

bool add_trust_anchor_pem(std::string_view pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    X509Ptr cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    if (!cert)
        return false;
    std::lock_guard lock(extra_mutex);
    extra_anchors().emplace_back(pem);
    ++extra_generation;
    return true;
}

void clear_extra_trust_anchors() {
    std::lock_guard lock(extra_mutex);
    extra_anchors().clear();
    ++extra_generation;
}

} // namespace testing

} // namespace orvan::protocol
