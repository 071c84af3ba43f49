#include "common/mailbox_name.hpp"

#include <gtest/gtest.h>

using namespace orvan;

TEST(MailboxName, DecodesAndTests) {
    struct Case {
        const char* name;
        const char* decoded;
        bool encoded;
    };
    const Case cases[] = {
        {"INBOX", "INBOX", false},
        {"&-", "&", true},
        {"A&-B", "A&B", true},
        {"&U,BTFw-", "台北", true},                      // RFC 3501's example
        {"~peter/mail/&U,BTFw-/&ZeVnLIqe-", "~peter/mail/台北/日本語", true},
        {"&ZeVnLIqe-", "日本語", true},
        {"Tom & Jerry", "Tom & Jerry", false},            // "&" with no "-" after it
        {"&AAAAA-", "&AAAAA-", false},                    // five characters: remainder 1
        {"&AA-", "&AA-", true},                           // one byte: odd count, copied
        {"&3AA-", "&3AA-", true},                         // lone low surrogate U+DC00
        {"&2D3eAQ-", "\U0001F601", true},                 // surrogate pair
        {"&2D0-", "&2D0-", true},                         // high surrogate at the end
        {"Ünïcode &U,BTFw-", "Ünïcode 台北", true},       // raw UTF-8 is kept
        {"&U/BTFw-", "&U/BTFw-", false},                  // "/" is not modified base64
        {"a&-b&U,BTFw-c", "a&b台北c", true},
        {"&U,BTFw-&", "台北&", false},                    // trailing "&" without "-"
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_mailbox_name(c.name), c.decoded) << c.name;
        EXPECT_EQ(is_modified_utf7(c.name), c.encoded) << c.name;
    }
}

TEST(MailboxName, EncoderRoundTrips) {
    const char* names[] = {"INBOX", "Tom & Jerry", "台北", "~peter/mail/台北/日本語",
                           "已发送", "Ünïcode", "\U0001F601 smile", "a&b", "", "Sent Items"};
    for (const char* n : names) {
        auto encoded = encode_mailbox_name(n);
        for (unsigned char c : encoded)
            EXPECT_TRUE(c >= 0x20 && c <= 0x7e) << n;
        EXPECT_EQ(decode_mailbox_name(encoded), n) << encoded;
    }
    EXPECT_EQ(encode_mailbox_name("~peter/mail/台北/日本語"), "~peter/mail/&U,BTFw-/&ZeVnLIqe-");
    EXPECT_EQ(encode_mailbox_name("&"), "&-");
}
