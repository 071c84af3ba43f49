#pragma once

#include "common/bytes.hpp"
#include "protocol/error.hpp"
#include "protocol/imap_parser.hpp"
#include "protocol/memory_budget.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>

// Framing of IMAP response lines, without I/O: bytes go in as they arrive,
// whole logical lines (a line with every literal it announces and the text
// after each) come out.
namespace orvan::protocol {

// The whole logical line, literals included, may not grow past this; nor may
// its text, everything of it but the literals' bytes, grow past
// kImapMaxTextLine: literals of one byte each would otherwise chain text runs
// into one line of any length, a value in every few bytes of it.
inline constexpr std::size_t kImapMaxLogicalLine = 512ull * 1024 * 1024;
inline constexpr std::size_t kImapMaxTextLine = 16ull * 1024 * 1024;

class ImapLineAssembler {
public:
    ImapLineAssembler() = default;
    // The line's room is charged to `budget` as it grows; the line handed out
    // keeps its charge, heap_size_of it. A literal's room is taken when it is
    // announced only if `budget` already has it; without a budget, and past
    // it, only as the literal's bytes come.
    explicit ImapLineAssembler(MemoryBudget* budget) : budget_(budget) {}
    // The same, each literal's room with `spare` bytes more than it needs,
    // charged like the rest of the line: a caller that puts bytes in front
    // of a literal it takes out of the line then does so in the line's own
    // block, instead of copying the literal into a new one.
    ImapLineAssembler(MemoryBudget* budget, std::size_t spare) : budget_(budget), spare_(spare) {}
    // The same, the line read into `room` (emptied), the block of a line
    // read before: charged to `budget` as the line's room from the start,
    // or dropped when the budget has no room for it.
    ImapLineAssembler(MemoryBudget* budget, std::size_t spare, Bytes room);

    // Takes bytes from the front of `input` and returns how many it used. It
    // stops right after a complete logical line, leaving the rest for the
    // next line.
    std::expected<std::size_t, ProtocolError> feed(ByteView input);

    bool complete() const { return state_ == State::Complete; }
    // True while the bytes of an announced literal are awaited, so that an end
    // of the stream can be told apart from one between lines.
    bool in_literal() const { return state_ == State::Literal; }
    // The bytes of the literal being read that have not come yet.
    std::uint64_t literal_left() const { return state_ == State::Literal ? literal_left_ : 0; }
    bool empty() const { return line_.empty(); }

    // Hands out the complete line and starts a new one.
    Bytes take_line();

private:
    enum class State { Text, Literal, Complete };
    // Room left after a literal for the text that ends its line, such as
    // the ")" closing a FETCH item and the line break.
    static constexpr std::size_t kRoomAfterLiteral = 256;

    std::expected<void, ProtocolError> end_of_text_line();
    // Appends, growing the line by half again when it is full.
    std::expected<void, ProtocolError> append(ByteView bytes);
    // Makes room for the literal just announced, when the budget already
    // has it.
    void reserve_for_literal();

    // Room after a literal's bytes and the text that ends its line, where
    // they are the last literal of the line.
    std::size_t room_after_literal() const { return kRoomAfterLiteral + spare_; }

    MemoryBudget* budget_ = nullptr;
    std::size_t spare_ = 0;
    State state_ = State::Text;
    Bytes line_;
    std::size_t text_start_ = 0;
    // The bytes of the line that are no literal's.
    std::size_t text_bytes_ = 0;
    std::uint64_t literal_left_ = 0;
};

} // namespace orvan::protocol
