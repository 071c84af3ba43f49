#pragma once

// Received mail shaped like the real thing (long Received/DKIM/ARC header
// blocks, folded and raw 8-bit headers, single-part quoted-printable and
// base64 bodies in several charsets, plain text with dash separators and
// quoted MIME, multiparts without a closing delimiter, HTML-only newsletters,
// named inline text parts), with what a reader must make of each. The mail
// readers, the sync record builder, the .eml import and the live sync all
// check the same table.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::testing {

struct ReceivedCase {
    std::string_view file;    // under tests/data/received
    std::string_view subject; // decoded
    std::string_view from;    // "Name <address>" or the bare address
    std::string_view body_start;
    std::vector<std::string_view> body_has;    // texts the body must hold
    std::vector<std::string_view> body_lacks;  // texts it must not hold
    std::vector<std::string_view> attachments; // listed file names, in order
    bool html = false;                         // whether an HTML body is found
};

inline const std::vector<ReceivedCase>& received_cases() {
    static const std::vector<ReceivedCase> cases = {
        {"list_qp_utf8.eml",
         "[dev] Release candidate 2.4 is out",
         "Maria Rossi <maria@lists.example.org>",
         "Hello list,",
         {"the release candidate is out \u2014 please test", "soft break in quoted-printable",
          "Thanks,\r\nMaria"},
         {"Received:", "=E2", "=\r\n"},
         {},
         false},
        {"base64_gbk.eml",
         "会议通知",
         "行政部 <admin@corp.example.cn>",
         "各位同事：",
         {"本周五下午三点在三楼会议室开会"},
         {"\uFFFD"},
         {},
         false},
        {"latin1_8bit_headers.eml",
         "Grüße aus Köln",
         "Jürgen Müller <juergen@mail.example.de>",
         "Schöne Grüße aus Köln!",
         {"Jürgen"},
         {"\uFFFD"},
         {},
         false},
        {"cp1252_no_charset.eml",
         "Menu du café – décembre",
         "Renée Café <renee@example.fr>",
         "Bonjour, voici le menu.",
         {},
         {"Received:"},
         {},
         false},
        {"utf8_raw_headers.eml",
         "项目进度 周报",
         "张三 <zhang@example.cn>",
         "本周完成了同步模块的测试。",
         {},
         {},
         {},
         false},
        {"dash_separators.eml",
         "Re: the broken parser",
         "Bob Stone <bob@example.com>",
         "Alice, here is what the sender wrote:",
         {"-----Original Message-----", "--frontier\r\nContent-Type: text/plain", "part two",
          "Older text.", "--\r\nBob"},
         {},
         {},
         false},
        {"unclosed_multipart.eml",
         "Your invoice 2026-12",
         "Billing <billing@billing.example.com>",
         "Please find your invoice attached.",
         {"Amount due: 42.00 EUR"},
         {"This is a multi-part message", "JVBERi"},
         {"invoice-2026-12.pdf"},
         false},
        {"spam_unclosed_alternative.eml",
         "You won €1000",
         "Prize Center <winner@promo.example.biz>",
         "Congratulations!",
         {"Congratulations!\nYou have been selected — claim your prize today."},
         {"PGh0bWw", "<p>"},
         {},
         true},
        {"newsletter_html.eml",
         "Weekly Deals",
         "ACME News <news@news.example.com>",
         "Weekly Deals® from ACME©",
         {"Kettle\t€19\nToaster\t€25", "• Free shipping & returns", "Unsubscribe…"},
         {"<table", "td{padding", "=3D", "&reg;", "&#149;"},
         {},
         true},
        {"named_inline_parts.eml",
         "Notes and logo",
         "Erin <erin@example.org>",
         "See my notes below <postmaster@example.org> and the logo.",
         {},
         {"buy milk", "<bold>"},
         {"logo.png", "notes.txt"},
         true},
        {"plain_no_type.eml",
         "Delivery report",
         "postmaster@example.net",
         "Your message to <p.smith@example.org> was delivered.",
         {"Reply to <postmaster@example.net> with questions."},
         {"Received:"},
         {},
         false},
        // A body without a declared type is plain text (RFC 2045), markup
        // and all (guessing HTML from tags takes "<user@host>" out of plain
        // mail and runs its lines together), unless it is a whole HTML
        // document, as old mail programs sent their pages.
        {"html_no_type.eml",
         "Legacy HTML",
         "Old Mailer <old@example.net>",
         "Hello from an old mailer.\nSecond paragraph.",
         {},
         {"<p>", "<html>"},
         {},
         true},
    };
    return cases;
}

// The checks of a case on a body text as a reader or the store gives it.
inline void expect_received_body(const ReceivedCase& c, const std::string& body) {
    EXPECT_TRUE(body.starts_with(c.body_start)) << body;
    for (auto has : c.body_has)
        EXPECT_NE(body.find(has), std::string::npos) << has << "\n" << body;
    for (auto lacks : c.body_lacks)
        EXPECT_EQ(body.find(lacks), std::string::npos) << lacks << "\n" << body;
}

inline std::filesystem::path received_dir() {
    return std::filesystem::path(ORVAN_SOURCE_DIR) / "tests/data/received";
}

inline std::string read_received(std::string_view file) {
    std::ifstream in(received_dir() / file, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The header section (through its closing empty line) and the text after
// it, as an IMAP server gives BODY[HEADER] and BODY[TEXT].
inline std::pair<std::string, std::string> split_header(const std::string& raw) {
    for (std::size_t pos = 0; pos < raw.size();) {
        std::size_t lf = raw.find('\n', pos);
        if (lf == std::string::npos)
            break;
        std::string_view line(raw.data() + pos, lf - pos);
        if (line.empty() || line == "\r")
            return {raw.substr(0, lf + 1), raw.substr(lf + 1)};
        pos = lf + 1;
    }
    return {raw, std::string()};
}

} // namespace orvan::testing
