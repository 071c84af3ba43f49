#pragma once

#include "common/bytes.hpp"
#include "protocol/error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>

namespace orvan::protocol {

// Deepest list nesting the reader follows. Real servers stay far below it
// (a BODYSTRUCTURE of a deeply nested message reaches a few dozen); beyond it
// the line is refused rather than followed.
inline constexpr std::size_t kMaxImapListDepth = 100;

// Reads the values of one response line (with its literals inside it) a
// token at a time, allocating nothing: a reader takes what it needs from the
// tokens and steps over the rest, so that what a line costs to read is what
// is kept of it, not a value for every token in it. Its failures are those
// of the tokenizer, with the same texts.
class ImapCursor {
public:
    enum class Kind : std::uint8_t { Atom, Nil, Quoted, Literal, Open, Close, End };

    struct Token {
        Kind kind = Kind::End;
        // Atom: its bytes; Quoted: the bytes between the quotes, escapes
        // still in; Literal: its payload. Nothing for the others.
        ByteView raw;
        // Quoted: whether it has escapes (a backslash), found as it was read.
        bool escaped = false;
    };

    explicit ImapCursor(ByteView line) : in_(line) {}

    // The next token. A ")" closes the innermost open list; the end of the
    // line inside a list fails.
    std::expected<Token, ProtocolError> next();

    // Steps over the rest of the value `first` began: a list up to its ")".
    std::expected<void, ProtocolError> skip(const Token& first);

    // Steps over every value left, so that a malformed value anywhere in
    // the line fails the line, as reading all of it would.
    std::expected<void, ProtocolError> finish();

    // Lists open around the next token.
    std::size_t depth() const { return depth_; }

    // Whether a token failed: the line's first failure, after which nothing
    // of it is read.
    bool failed() const { return failed_; }

private:
    std::expected<Token, ProtocolError> read_token();

    ByteView in_;
    std::size_t pos_ = 0;
    std::size_t depth_ = 0;
    bool failed_ = false;
};

// A quoted string's bytes with its escapes removed: a backslash makes the
// byte after it part of the string.
std::string unescape_quoted(ByteView raw);

} // namespace orvan::protocol
