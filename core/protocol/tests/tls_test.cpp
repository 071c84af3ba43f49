#include "protocol/trust_anchors.hpp"
#include "tls_test_support.hpp"

#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/ssl.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>


using namespace orvan;
using namespace orvan::protocol;
using asio::awaitable;
using asio::ip::tcp;
using orvan::testing::fixture;
using orvan::testing::issue;
using orvan::testing::tls_handshake;

namespace {

class Tls : public ::testing::Test {
protected:
    void TearDown() override { orvan::protocol::testing::clear_extra_trust_anchors(); }
    AsyncRuntime rt{2, 1};
};

} // namespace

TEST_F(Tls, UntrustedRootFailsTheHandshake) {
    auto r = tls_handshake(rt, fixture("leaf_local.pem"), "localhost");
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->kind, ProtocolErrorKind::Tls);
    EXPECT_NE(r.error->detail.find("certificate verify failed"), std::string::npos)
        << r.error->detail;
    EXPECT_EQ(r.error->text().rfind("tls: ", 0), 0u);
}

TEST_F(Tls, TestRootThroughTheSeamChecksNamesAndAddresses) {
    ASSERT_TRUE(orvan::protocol::testing::add_trust_anchor_pem(fixture("ca_plain.pem")));
    for (const char* host : {"localhost", "127.0.0.1"}) {
        auto ok = tls_handshake(rt, fixture("leaf_local.pem"), host);
        EXPECT_FALSE(ok.error) << host << ": " << ok.error->detail;
        EXPECT_EQ(ok.received, "hello") << host;
        EXPECT_TRUE(ok.ended) << host;
    }
    // An address with a zone is not one the certificate can be checked
    // against; it must not slip through unchecked.
    for (const char* host : {"other.test", "127.0.0.2", "fe80::1%1", "::1%lo"}) {
        auto wrong = tls_handshake(rt, fixture("leaf_local.pem"), host);
        ASSERT_TRUE(wrong.error) << host;
        EXPECT_EQ(wrong.error->kind, ProtocolErrorKind::Tls);
    }
}

// The name constraints of a root limit what it may vouch for.
TEST_F(Tls, NameConstraintsOfARootAreEnforced) {
    ASSERT_TRUE(orvan::protocol::testing::add_trust_anchor_pem(fixture("ca_constrained.pem")));
    auto inside = tls_handshake(rt, fixture("leaf_allowed.pem"), "ok.allowed.test");
    EXPECT_FALSE(inside.error) << inside.error->detail;
    auto outside = tls_handshake(rt, fixture("leaf_outside.pem"), "evil.test");
    ASSERT_TRUE(outside.error);
    EXPECT_EQ(outside.error->kind, ProtocolErrorKind::Tls);
    EXPECT_NE(outside.error->detail.find("subtree"), std::string::npos) << outside.error->detail;
}

// The name is checked against the subjectAltName entries only: a certificate
// whose Common Name alone says "localhost" does not vouch for localhost.
TEST_F(Tls, CommonNameIsNeverTakenForTheHostName) {
    auto root = issue(orvan::testing::ec_key(), "Orvan Test Root", "", nullptr, true);
    ASSERT_TRUE(orvan::protocol::testing::add_trust_anchor_pem(root.cert_pem()));
    auto cn_only = issue(orvan::testing::ec_key(), "localhost", "", &root);
    auto refused = tls_handshake(rt, cn_only.chain_pem(), "localhost");
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->kind, ProtocolErrorKind::Tls);
    EXPECT_NE(refused.error->detail.find("hostname mismatch"), std::string::npos)
        << refused.error->detail;
    // The same leaf with the name in its subjectAltName passes.
    auto named = issue(orvan::testing::ec_key(), "localhost", "DNS:localhost", &root);
    auto ok = tls_handshake(rt, named.chain_pem(), "localhost");
    EXPECT_FALSE(ok.error) << ok.error->detail;
    EXPECT_EQ(ok.received, "hello");
}

// A wildcard vouches for the names of one owner, never for everything under
// a public suffix: "*.co.uk" names no host, while a wildcard under a
// registered domain, or under a provider's own domain in the private part of
// the list, does.
TEST_F(Tls, WildcardsOnAPublicSuffixNameNoHost) {
    auto root = issue(orvan::testing::ec_key(), "Orvan Test Root", "", nullptr, true);
    ASSERT_TRUE(orvan::protocol::testing::add_trust_anchor_pem(root.cert_pem()));
    struct Case {
        const char* names;
        const char* host;
        bool accepted;
    };
    const Case cases[] = {
        {"DNS:*.co.uk", "foo.co.uk", false},
        {"DNS:*.CO.UK", "foo.co.uk", false},
        {"DNS:*.com", "foo.com", false},
        {"DNS:*.xn--p1ai", "foo.xn--p1ai", false},
        // Every name directly under .ck is a public suffix.
        {"DNS:*.foo.ck", "mail.foo.ck", false},
        {"DNS:*.example.co.uk", "mail.example.co.uk", true},
        {"DNS:*.example.com", "imap.example.com", true},
        {"DNS:*.appspot.com", "mail.appspot.com", true},
        // Only the host's one wildcard form is refused: its exact name
        // beside it still names it.
        {"DNS:*.co.uk,DNS:foo.co.uk", "foo.co.uk", true},
        {"DNS:*.co.uk,DNS:bar.co.uk", "foo.co.uk", false},
    };
    for (const Case& c : cases) {
        auto leaf = issue(orvan::testing::ec_key(), "leaf", c.names, &root);
        auto r = tls_handshake(rt, leaf.chain_pem(), c.host);
        if (c.accepted) {
            EXPECT_FALSE(r.error) << c.names << " for " << c.host << ": " << r.error->detail;
            EXPECT_EQ(r.received, "hello") << c.names;
            continue;
        }
        ASSERT_TRUE(r.error) << c.names << " for " << c.host;
        EXPECT_EQ(r.error->kind, ProtocolErrorKind::Tls);
        EXPECT_NE(r.error->detail.find("hostname mismatch"), std::string::npos)
            << c.names << ": " << r.error->detail;
    }
}

TEST_F(Tls, ServerNames) {
    struct Case {
        const char* host;
        bool valid;
    };
    const Case cases[] = {
        {"imap.example.com", true},
        {"localhost", true},
        {"127.0.0.1", true},
        {"::1", true},
        {"[::1]", false},
        {"fe80::1%1", false},
        {"", false},
        {"bad host", false},
        {" mail.x", false},
        {"a..b", false},
        {"-a.b", false},
        {"mail.example.com.", true},
        {"例子.测试", false},
    };
    for (const auto& c : cases) {
        auto r = tls_server_name(c.host);
        EXPECT_EQ(r.has_value(), c.valid) << c.host;
        if (!r) {
            EXPECT_EQ(r.error(), ProtocolError::tls("SNI 主机名非法"));
        }
    }
    // The check comes before anything is sent.
    auto r = rt.block_on([&]() -> awaitable<std::optional<ProtocolError>> {
        tcp::socket sock(co_await asio::this_coro::executor);
        auto s = co_await tls_connect(std::move(sock), "[::1]", tls_client_config());
        co_return s ? std::nullopt : std::optional(s.error());
    }());
    EXPECT_EQ(r, ProtocolError::tls("SNI 主机名非法"));
}

TEST(TrustAnchors, BuiltInRootsAreCaCertificates) {
    auto anchors = builtin_trust_anchors();
    EXPECT_GE(anchors.size(), 100u);
    for (const auto& a : anchors) {
        const unsigned char* p = a.der.data();
        X509* cert = d2i_X509(nullptr, &p, static_cast<long>(a.der.size()));
        ASSERT_NE(cert, nullptr) << a.name;
        EXPECT_EQ(X509_check_ca(cert), 1) << a.name;
        EXPECT_NE(X509_get_subject_name(cert), nullptr);
        X509_free(cert);
    }
}

TEST(TrustAnchors, EachBuiltInRootIsFoundByItsSubjectWithAllOfItsName) {
    // The configuration reads a root only once a chain names its subject;
    // the verifier must then find every root of that name (cross-signed
    // roots share one), or a chain through the other key would fail.
    auto config = tls_client_config();
    X509_STORE* store = SSL_CTX_get_cert_store(config->native_handle());
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    ASSERT_TRUE(X509_STORE_CTX_init(ctx, store, nullptr, nullptr));
    std::vector<X509*> roots;
    for (const auto& a : builtin_trust_anchors()) {
        const unsigned char* p = a.der.data();
        roots.push_back(d2i_X509(nullptr, &p, static_cast<long>(a.der.size())));
        ASSERT_NE(roots.back(), nullptr) << a.name;
    }
    for (std::size_t k = 0; k < roots.size(); ++k) {
        const X509_NAME* subject = X509_get_subject_name(roots[k]);
        std::size_t named = 0;
        for (X509* other : roots)
            named += X509_NAME_cmp(X509_get_subject_name(other), subject) == 0;
        STACK_OF(X509)* found = X509_STORE_CTX_get1_certs(ctx, const_cast<X509_NAME*>(subject));
        ASSERT_NE(found, nullptr) << builtin_trust_anchors()[k].name;
        EXPECT_EQ(static_cast<std::size_t>(sk_X509_num(found)), named)
            << builtin_trust_anchors()[k].name;
        bool itself = false;
        for (int i = 0; i < sk_X509_num(found); ++i)
            itself = itself || X509_cmp(sk_X509_value(found, i), roots[k]) == 0;
        EXPECT_TRUE(itself) << builtin_trust_anchors()[k].name;
        sk_X509_pop_free(found, X509_free);
    }
    // A name no root has finds nothing.
    X509_NAME* stranger = X509_NAME_new();
    X509_NAME_add_entry_by_txt(stranger, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("No Such Root"), -1, -1, 0);
    STACK_OF(X509)* none = X509_STORE_CTX_get1_certs(ctx, stranger);
    EXPECT_TRUE(none == nullptr || sk_X509_num(none) == 0);
    if (none)
        sk_X509_pop_free(none, X509_free);
    X509_NAME_free(stranger);
    for (X509* root : roots)
        X509_free(root);
    X509_STORE_CTX_free(ctx);
}
