#include "protocol/imap_line_reader.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <string>
#include <utility>

namespace orvan::protocol {

namespace {

std::unexpected<ProtocolError> fail(std::string text) {
    return std::unexpected(ProtocolError{ProtocolErrorKind::Protocol, std::move(text)});
}

bool is_digit(std::uint8_t b) {
    return b >= '0' && b <= '9';
}

} // namespace

ImapLineAssembler::ImapLineAssembler(MemoryBudget* budget, std::size_t spare, Bytes room)
    : budget_(budget), spare_(spare), line_(std::move(room)) {
    line_.clear();
    if (!budget_ || line_.capacity() == 0)
        return;
    // A failed charge would leave the budget exhausted for the whole answer.
    if (budget_->has_room(heap_size(line_.capacity())))
        (void)budget_->charge(heap_size(line_.capacity()));
    else
        line_ = Bytes();
}

std::expected<void, ProtocolError> ImapLineAssembler::append(ByteView bytes) {
    const std::size_t needed = line_.size() + bytes.size();
    if (needed > line_.capacity()) {
        // Half again, not double: a line that just fills its room wastes
        // less of it, and the old and new room held at once while the bytes
        // move are less.
        const std::size_t old_capacity = line_.capacity();
        std::size_t capacity = std::max(needed, old_capacity + old_capacity / 2);
        // Within a literal the line's end is known but for the text after it:
        // room past that would only be held, up to half a large body (a 5 MB
        // attachment's literal took 10 MB), while the body is copied out of
        // the line.
        if (state_ == State::Literal)
            capacity = std::min(
                capacity, std::max(needed, line_.size() + literal_left_ + room_after_literal()));
        capacity = std::min(capacity, kImapMaxLogicalLine);
        if (budget_) {
            auto charged = budget_->charge(heap_size(capacity));
            if (!charged)
                return charged;
        }
        line_.reserve(capacity);
        if (budget_)
            budget_->release(heap_size(old_capacity));
    }
    line_.insert(line_.end(), bytes.begin(), bytes.end());
    return {};
}

std::expected<std::size_t, ProtocolError> ImapLineAssembler::feed(ByteView input) {
    std::size_t used = 0;
    while (used < input.size() && state_ != State::Complete) {
        ByteView rest = input.subspan(used);
        if (state_ == State::Literal) {
            std::size_t take =
                static_cast<std::size_t>(std::min<std::uint64_t>(literal_left_, rest.size()));
            auto appended = append(rest.first(take));
            if (!appended)
                return std::unexpected(std::move(appended).error());
            used += take;
            literal_left_ -= take;
            if (literal_left_ == 0) {
                state_ = State::Text;
                text_start_ = line_.size();
            }
            continue;
        }
        const auto* lf =
            static_cast<const std::uint8_t*>(std::memchr(rest.data(), '\n', rest.size()));
        std::size_t take = lf ? static_cast<std::size_t>(lf - rest.data()) + 1 : rest.size();
        if (text_bytes_ + take > kImapMaxTextLine || line_.size() + take > kImapMaxLogicalLine)
            return fail("响应行过长");
        auto appended = append(rest.first(take));
        if (!appended)
            return std::unexpected(std::move(appended).error());
        text_bytes_ += take;
        used += take;
        if (lf) {
            auto ended = end_of_text_line();
            if (!ended)
                return std::unexpected(std::move(ended).error());
        }
    }
    return used;
}

std::expected<void, ProtocolError> ImapLineAssembler::end_of_text_line() {
    // The content ends before the CR LF (or the bare LF).
    std::size_t end = line_.size() - 1;
    if (end >= 1 && line_[end - 1] == '\r')
        --end;
    std::size_t content_len = end - text_start_;
    if (content_len < 2 || line_[end - 1] != '}') {
        state_ = State::Complete;
        return {};
    }
    std::size_t digits_end = end - 1;
    std::size_t pos = digits_end;
    while (pos > text_start_ && is_digit(line_[pos - 1]))
        --pos;
    if (pos == digits_end || pos == text_start_ || line_[pos - 1] != '{') {
        state_ = State::Complete;
        return {};
    }
    std::uint64_t n = 0;
    for (std::size_t i = pos; i < digits_end; ++i) {
        auto d = static_cast<std::uint64_t>(line_[i] - '0');
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / 10)
            return fail("字面量长度溢出");
        n = n * 10 + d;
    }
    if (n > kMaxImapLiteralBytes || line_.size() + n > kImapMaxLogicalLine)
        return fail("字面量过大（" + std::to_string(n) + " 字节）");
    if (n == 0) {
        state_ = State::Text;
        text_start_ = line_.size();
        return {};
    }
    state_ = State::Literal;
    literal_left_ = n;
    reserve_for_literal();
    return {};
}

// A literal's room is taken in one step when it is announced, if the budget
// already allows that much. Grown as its bytes arrived, by half again each
// time, a message of some megabytes was copied twice more on its way in, and
// each larger block was faulted in anew: that copying was the largest single
// cost of reading a first sync's mail. A literal that the line's next growth
// by half again holds anyway is left to it: room made to the byte for each
// of many small literals would move the whole line for each. What the peer
// announces beyond the budget, or to a line with no budget at all, still gets
// its room only as its bytes arrive.
void ImapLineAssembler::reserve_for_literal() {
    const std::size_t wanted = line_.size() + literal_left_ + room_after_literal();
    const std::size_t capacity = line_.capacity();
    if (!budget_ || wanted <= capacity + capacity / 2 || wanted > kImapMaxLogicalLine ||
        !budget_->has_room(heap_size(wanted)))
        return;
    (void)budget_->charge(heap_size(wanted)); // has_room said it fits
    line_.reserve(wanted);
    budget_->release(heap_size(capacity));
}

Bytes ImapLineAssembler::take_line() {
    Bytes out = std::move(line_);
    line_.clear();
    state_ = State::Text;
    text_start_ = 0;
    text_bytes_ = 0;
    literal_left_ = 0;
    return out;
}

} // namespace orvan::protocol
