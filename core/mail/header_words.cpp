#include "mail/header_words.hpp"

#include "common/base64.hpp"
#include "common/text.hpp"
#include "mail/charset.hpp"
#include "mail/text_util.hpp"
#include "mail/transfer_encoding.hpp"

namespace orvan::mail {

namespace {

bool is_encoding_letter(char c) {
    return c == 'B' || c == 'b' || c == 'Q' || c == 'q';
}

std::size_t utf8_char_len(std::string_view s, std::size_t i) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0xC0 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    return std::min(len, s.size() - i);
}

struct Word {
    std::string text;
    std::size_t end;
};

bool is_base64_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
           c == '/' || c == '=';
}

// Reads encoded words left to right. A value full of "=?" openings that never
// close must not rescan its tail for every opening: the closing "?=" search
// remembers its last answer, which holds for every later start up to it.
class WordReader {
public:
    explicit WordReader(std::string_view s) : s_(s) {}

    // The encoded word that starts with "=?" at `start`.
    std::optional<Word> read(std::size_t start) {
        std::string_view s = s_;
        std::size_t label_end = s.find('?', start + 2);
        if (label_end == std::string_view::npos || label_end == start + 2)
            return std::nullopt;
        if (label_end + 2 >= s.size() || !is_encoding_letter(s[label_end + 1]) ||
            s[label_end + 2] != '?')
            return std::nullopt;
        std::size_t text_start = label_end + 3;
        std::size_t close = find_close(text_start);
        if (close == std::string_view::npos)
            return std::nullopt;
        std::string_view label = s.substr(start + 2, label_end - start - 2);
        std::string_view text = s.substr(text_start, close - text_start);
        std::string bytes;
        char letter = s[label_end + 1];
        if (letter == 'B' || letter == 'b') {
            std::string compact;
            for (std::size_t i = 0; i < text.size();) {
                if (std::size_t w = leading_ws_len(text.substr(i))) {
                    i += w;
                    continue;
                }
                // Stop at the first character base64 can never hold.
                if (!is_base64_char(text[i]))
                    return std::nullopt;
                compact.push_back(text[i++]);
            }
            auto decoded = base64_decode(compact);
            if (!decoded)
                return std::nullopt;
            bytes.assign(as_text(*decoded));
        } else {
            std::string q(text);
            for (char& c : q)
                if (c == '_')
                    c = ' ';
            bytes = decode_quoted_printable(q);
        }
        return Word{decode_with_label(bytes, label), close + 2};
    }

private:
    std::size_t find_close(std::size_t from) {
        if (cached_from_ != std::string_view::npos && from >= cached_from_ &&
            (cached_at_ == std::string_view::npos || from <= cached_at_))
            return cached_at_;
        cached_from_ = from;
        cached_at_ = s_.find("?=", from);
        return cached_at_;
    }

    std::string_view s_;
    std::size_t cached_from_ = std::string_view::npos;
    std::size_t cached_at_ = std::string_view::npos;
};

} // namespace

bool has_encoded_word(std::string_view s) {
    std::size_t pos = 0;
    while ((pos = s.find("=?", pos)) != std::string_view::npos) {
        std::size_t q1 = s.find('?', pos + 2);
        std::size_t q2 = q1 == std::string_view::npos ? q1 : s.find('?', q1 + 1);
        // Fewer than two "?" after this opening means fewer after every later one.
        if (q2 == std::string_view::npos)
            return false;
        // The first candidate with two more "?" decides, even a malformed one.
        if (q2 - q1 != 2 || !is_encoding_letter(s[q1 + 1]))
            return false;
        return s.find("?=", q2 + 1) != std::string_view::npos;
    }
    return false;
}

std::string decode_encoded_words(std::string_view s) {
    // Only an encoded word changes the text: white space and other bytes
    // are copied as they are. Every synced subject comes here, most of them
    // plain.
    if (s.find("=?") == std::string_view::npos)
        return std::string(s);
    std::string out;
    out.reserve(s.size());
    std::string pending_ws;
    bool after_word = false;
    WordReader reader(s);
    std::size_t i = 0;
    while (i < s.size()) {
        if (s.substr(i).starts_with("=?")) {
            if (auto word = reader.read(i)) {
                // RFC 2047 6.2: white space between two encoded words is not shown.
                if (!after_word)
                    out += pending_ws;
                pending_ws.clear();
                out += word->text;
                after_word = true;
                i = word->end;
                continue;
            }
        }
        if (std::size_t w = leading_ws_len(s.substr(i))) {
            pending_ws.append(s.substr(i, w));
            i += w;
            continue;
        }
        std::size_t len = utf8_char_len(s, i);
        out += pending_ws;
        pending_ws.clear();
        out.append(s.substr(i, len));
        after_word = false;
        i += len;
    }
    out += pending_ws;
    return out;
}

std::string format_mailbox(std::string_view address, std::optional<std::string_view> display_name) {
    if (!display_name || trim(*display_name).empty())
        return std::string(address);
    if (address.empty())
        return std::string(*display_name);
    // Written into room made once: a sync formats the sender and recipients
    // of every message.
    std::string out;
    out.reserve(display_name->size() + address.size() + 3);
    out.append(*display_name).append(" <").append(address).push_back('>');
    return out;
}

std::string decode_header_bytes(std::string_view raw, std::optional<std::string_view> charset) {
    if (is_valid_utf8(raw))
        return std::string(raw);
    std::optional<Encoding> declared = charset ? resolve_label(*charset) : std::nullopt;
    // The bytes are not UTF-8 whatever the message says, and a header line
    // cannot hold UTF-16: those labels fall back like an absent one.
    if (declared && *declared != Encoding::Utf8 && *declared != Encoding::Replacement &&
        *declared != Encoding::Utf16Be && *declared != Encoding::Utf16Le)
        return decode_bytes(raw, *declared);
    return decode_bytes(raw, Encoding::Windows1252);
}

} // namespace orvan::mail
