#pragma once

#include "common/bytes.hpp"
#include "protocol/error.hpp"
#include "protocol/imap_parser.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>

// Framing of IMAP response lines, without I/O: bytes go in as they arrive,
// whole logical lines (a line with every literal it announces and the text
// after each) come out.
namespace orvan::protocol {

// The whole logical line, literals included, may not grow past this; nor may
// the text between two line ends.
inline constexpr std::size_t kImapMaxLogicalLine = 512ull * 1024 * 1024;
inline constexpr std::size_t kImapMaxTextLine = 16ull * 1024 * 1024;

class ImapLineAssembler {
public:
    // Takes bytes from the front of `input` and returns how many it used. It
    // stops right after a complete logical line, leaving the rest for the
    // next line.
    std::expected<std::size_t, ProtocolError> feed(ByteView input);

    bool complete() const { return state_ == State::Complete; }
    // True while the bytes of an announced literal are awaited, so that an end
    // of the stream can be told apart from one between lines.
    bool in_literal() const { return state_ == State::Literal; }
    bool empty() const { return line_.empty(); }

    // Hands out the complete line and starts a new one.
    Bytes take_line();

private:
    enum class State { Text, Literal, Complete };

    std::expected<void, ProtocolError> end_of_text_line();

    State state_ = State::Text;
    Bytes line_;
    std::size_t text_start_ = 0;
    std::uint64_t literal_left_ = 0;
};

} // namespace orvan::protocol
