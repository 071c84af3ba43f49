#include "protocol/imap_cursor.hpp"

#include "common/text.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <string_view>

namespace orvan::protocol {

namespace {

bool is_separator(std::uint8_t b) {
    return b == ' ' || b == '\t' || b == '\r' || b == '\n';
}

// The bytes that end an atom, looked up rather than compared with each.
constexpr std::array<bool, 256> kEndsAtom = [] {
    std::array<bool, 256> ends{};
    for (unsigned char c : {' ', '\r', '\n', '"', '(', ')', '{'})
        ends[c] = true;
    return ends;
}();

bool ends_atom(std::uint8_t b) {
    return kEndsAtom[b];
}

std::unexpected<ProtocolError> fail(std::string text) {
    return std::unexpected(ProtocolError::protocol(std::move(text)));
}

} // namespace

std::expected<ImapCursor::Token, ProtocolError> ImapCursor::next() {
    auto token = read_token();
    if (!token)
        failed_ = true;
    return token;
}

std::expected<ImapCursor::Token, ProtocolError> ImapCursor::read_token() {
    while (pos_ < in_.size() && is_separator(in_[pos_]))
        ++pos_;
    if (pos_ >= in_.size()) {
        if (depth_ > 0)
            return fail("括号未闭合");
        return Token{};
    }
    const std::uint8_t b = in_[pos_];
    if (b == ')' && depth_ > 0) {
        ++pos_;
        --depth_;
        return Token{Kind::Close, {}};
    }
    if (b == '"') {
        // Nearly every quoted string has no escapes: it ends at the next
        // quote, and both are found a word at a time rather than a byte.
        const std::size_t start = pos_ + 1;
        const auto* quote = static_cast<const std::uint8_t*>(
            std::memchr(in_.data() + start, '"', in_.size() - start));
        if (!quote)
            return fail("引号未闭合");
        const auto end = static_cast<std::size_t>(quote - in_.data());
        if (!std::memchr(in_.data() + start, '\\', end - start)) {
            pos_ = end + 1;
            return Token{Kind::Quoted, in_.subspan(start, end - start)};
        }
        for (std::size_t i = start; i < in_.size(); ++i) {
            if (in_[i] == '"') {
                ByteView raw = in_.subspan(start, i - start);
                pos_ = i + 1;
                return Token{Kind::Quoted, raw, true};
            }
            if (in_[i] == '\\')
                ++i; // the escaped byte, whatever it is
        }
        return fail("引号未闭合");
    }
    if (b == '(') {
        if (depth_ + 1 > kMaxImapListDepth)
            return fail("列表嵌套过深");
        ++pos_;
        ++depth_;
        return Token{Kind::Open, {}};
    }
    if (b == '{') {
        ++pos_;
        const std::size_t digits_start = pos_;
        std::uint64_t n = 0;
        bool overflow = false;
        while (pos_ < in_.size() && in_[pos_] >= '0' && in_[pos_] <= '9') {
            unsigned d = in_[pos_] - '0';
            if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
                overflow = true;
            else
                n = n * 10 + d;
            ++pos_;
        }
        std::string_view digits = as_text(in_.subspan(digits_start, pos_ - digits_start));
        while (pos_ < in_.size() && in_[pos_] != '\n')
            ++pos_;
        if (pos_ < in_.size())
            ++pos_; // the LF
        const std::size_t remaining = in_.size() - pos_;
        if (overflow || n > remaining) {
            // The length as announced, without leading zeros.
            while (digits.size() > 1 && digits.front() == '0')
                digits.remove_prefix(1);
            std::string shown = overflow ? std::string(digits) : std::to_string(n);
            return fail("字面量声明 " + shown + " 字节但载荷不足");
        }
        ByteView raw = in_.subspan(pos_, static_cast<std::size_t>(n));
        pos_ += static_cast<std::size_t>(n);
        return Token{Kind::Literal, raw};
    }
    const std::size_t start = pos_;
    while (pos_ < in_.size() && !ends_atom(in_[pos_]))
        ++pos_;
    if (pos_ == start) // a ")" that closes no list
        return fail("解析无进展（未知字节序列）");
    ByteView raw = in_.subspan(start, pos_ - start);
    // Setting bit 5 lowers an ASCII letter and makes no other byte one.
    if (raw.size() == 3 && (raw[0] | 0x20) == 'n' && (raw[1] | 0x20) == 'i' &&
        (raw[2] | 0x20) == 'l')
        return Token{Kind::Nil, raw};
    return Token{Kind::Atom, raw};
}

std::expected<void, ProtocolError> ImapCursor::skip(const Token& first) {
    if (first.kind != Kind::Open)
        return {};
    const std::size_t outer = depth_ - 1;
    while (depth_ > outer) {
        auto token = next();
        if (!token)
            return std::unexpected(std::move(token).error());
    }
    return {};
}

std::expected<void, ProtocolError> ImapCursor::finish() {
    // What next() would step over, without making a token of each value:
    // every FETCH line is walked whole once before it is read, and building
    // and handing back each of its some sixty tokens was most of that walk.
    // The failures, and where they are found, are next()'s.
    const std::uint8_t* const data = in_.data();
    const std::size_t size = in_.size();
    for (;;) {
        while (pos_ < size && is_separator(data[pos_]))
            ++pos_;
        if (pos_ >= size) {
            if (depth_ > 0)
                return fail("括号未闭合");
            return {};
        }
        switch (data[pos_]) {
        case ')':
            if (depth_ == 0)
                return fail("解析无进展（未知字节序列）");
            ++pos_;
            --depth_;
            break;
        case '(':
            if (depth_ + 1 > kMaxImapListDepth)
                return fail("列表嵌套过深");
            ++pos_;
            ++depth_;
            break;
        case '"': {
            std::size_t i = pos_ + 1;
            while (i < size && data[i] != '"')
                i += data[i] == '\\' ? 2 : 1; // the escaped byte, whatever it is
            if (i >= size)
                return fail("引号未闭合");
            pos_ = i + 1;
            break;
        }
        case '{': {
            auto literal = next();
            if (!literal)
                return std::unexpected(std::move(literal).error());
            break;
        }
        default:
            // An atom: its first byte ends none, as it is none of the above
            // and no separator.
            while (pos_ < size && !ends_atom(data[pos_]))
                ++pos_;
            break;
        }
    }
}

std::string unescape_quoted(ByteView raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] == '\\' && i + 1 < raw.size())
            ++i;
        out.push_back(static_cast<char>(raw[i]));
    }
    return out;
}

} // namespace orvan::protocol
