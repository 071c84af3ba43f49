// The TLS client under a weak system configuration (tests/data/weak_openssl.cnf,
// given through OPENSSL_CONF by the test's environment).

#include "tls_test_support.hpp"

#include <gtest/gtest.h>
#include <openssl/ssl.h>

using namespace orvan;
using namespace orvan::protocol;
using orvan::testing::issue;
using orvan::testing::tls_handshake;

namespace {

class WeakSystemTls : public ::testing::Test {
protected:
    void TearDown() override { orvan::protocol::testing::clear_extra_trust_anchors(); }
    AsyncRuntime rt{2, 1};
};

} // namespace

// The weak configuration is in effect for contexts that do not set their own
// minimums, else the cases below would prove nothing.
TEST_F(WeakSystemTls, TheConfigurationIsInEffect) {
    SSL_CTX* plain = SSL_CTX_new(TLS_client_method());
    ASSERT_NE(plain, nullptr);
    EXPECT_EQ(SSL_CTX_get_security_level(plain), 0);
    SSL_CTX_free(plain);
    auto ours = tls_client_config();
    EXPECT_GE(SSL_CTX_get_security_level(ours->native_handle()), 2);
    EXPECT_EQ(SSL_CTX_get_min_proto_version(ours->native_handle()), TLS1_2_VERSION);
}

TEST_F(WeakSystemTls, WeakKeysAndOldVersionsAreRefused) {
    auto root = issue(orvan::testing::ec_key(), "Orvan Test Root", "", nullptr, true);
    ASSERT_TRUE(orvan::protocol::testing::add_trust_anchor_pem(root.cert_pem()));
    auto weak = issue(orvan::testing::rsa_key(1024), "weak", "DNS:localhost", &root);
    auto strong = issue(orvan::testing::rsa_key(2048), "strong", "DNS:localhost", &root);

    auto refused = tls_handshake(rt, weak.chain_pem(), "localhost");
    ASSERT_TRUE(refused.error);
    EXPECT_EQ(refused.error->kind, ProtocolErrorKind::Tls);

    auto old = tls_handshake(rt, strong.chain_pem(), "localhost", TLS1_1_VERSION);
    ASSERT_TRUE(old.error);
    EXPECT_EQ(old.error->kind, ProtocolErrorKind::Tls);

    auto ok = tls_handshake(rt, strong.chain_pem(), "localhost");
    EXPECT_FALSE(ok.error) << ok.error->detail;
    EXPECT_EQ(ok.received, "hello");
}
