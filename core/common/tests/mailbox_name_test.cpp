#include "common/mailbox_name.hpp"

#include "common/utf.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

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

namespace {

// The decoder written the plain way, one full decoding per "&": the fast
// decoder must give the same text for every name.
std::string decode_the_plain_way(std::string_view name) {
    auto value = [](char c) -> int {
        if (c >= 'A' && c <= 'Z')
            return c - 'A';
        if (c >= 'a' && c <= 'z')
            return c - 'a' + 26;
        if (c >= '0' && c <= '9')
            return c - '0' + 52;
        if (c == '+' || c == '&')
            return 62;
        return c == ',' ? 63 : -1;
    };
    auto decode_run = [&](std::string_view run) -> std::optional<std::u16string> {
        if (run.size() % 4 == 1)
            return std::nullopt;
        std::string bytes;
        std::uint32_t acc = 0;
        int bits = 0;
        for (char c : run) {
            if (value(c) < 0)
                return std::nullopt;
            acc = acc << 6 | static_cast<std::uint32_t>(value(c));
            bits += 6;
            if (bits >= 8) {
                bits -= 8;
                bytes.push_back(static_cast<char>(acc >> bits & 0xFF));
            }
        }
        if (bytes.size() % 2 != 0)
            return std::nullopt;
        std::u16string units;
        for (std::size_t k = 0; k < bytes.size(); k += 2)
            units.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[k]) << 8 |
                                                  static_cast<unsigned char>(bytes[k + 1])));
        for (std::size_t k = 0; k < units.size(); ++k) {
            if (units[k] >= 0xD800 && units[k] <= 0xDBFF) {
                if (k + 1 == units.size() || units[k + 1] < 0xDC00 || units[k + 1] > 0xDFFF)
                    return std::nullopt;
                ++k;
            } else if (units[k] >= 0xDC00 && units[k] <= 0xDFFF) {
                return std::nullopt;
            }
        }
        return units;
    };
    std::string out;
    for (std::size_t i = 0; i < name.size();) {
        auto dash = name.find('-', i + 1);
        if (name[i] != '&' || dash == std::string_view::npos) {
            out.push_back(name[i++]);
            continue;
        }
        if (dash == i + 1) {
            out.push_back('&');
            i = dash + 1;
            continue;
        }
        auto units = decode_run(name.substr(i + 1, dash - i - 1));
        if (!units) {
            out.push_back(name[i++]);
            continue;
        }
        for (std::size_t k = 0; k < units->size(); ++k) {
            char32_t u = (*units)[k];
            if (u >= 0xD800 && u <= 0xDBFF)
                u = 0x10000 + ((u - 0xD800) << 10) + ((*units)[++k] - 0xDC00);
            append_utf8(out, u);
        }
        i = dash + 1;
    }
    return out;
}

} // namespace

TEST(MailboxName, DecoderAgreesWithThePlainWayOnRandomNames) {
    // Characters that make runs start, end, fail on a bad character, and
    // carry surrogates ("2D", "3A") in every alignment.
    const std::string alphabet = "&&&&---AAAA2D3+,!/0aQ";
    std::mt19937 rng(20240611);
    for (int n = 0; n < 20000; ++n) {
        std::string name(rng() % 40, ' ');
        for (auto& c : name)
            c = alphabet[rng() % alphabet.size()];
        ASSERT_EQ(decode_mailbox_name(name), decode_the_plain_way(name)) << name;
    }
}

// A server can name a folder with megabytes of "&". Trying each "&" again
// from scratch is quadratic: these names would keep the decoder busy for
// hours. Each one is copied unchanged.
TEST(MailboxName, HostileNamesFullOfAmpersandsDecodeInLinearWork) {
    constexpr std::size_t n = 4 * 1024 * 1024;
    std::string block;
    for (std::size_t k = 0; k < n / 8; ++k)
        block += "&AAAAAAA";
    const std::string names[] = {
        std::string(n, '&'),        // no "-" after any of them
        std::string(n, '&') + "!-", // every run holds a bad character
        block + "A2D0-",            // every run ends in a lone high surrogate
    };
    for (const auto& name : names)
        EXPECT_TRUE(decode_mailbox_name(name) == name) << name.size();
}
