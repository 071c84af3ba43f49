#pragma once

#include "common/bytes.hpp"
#include "protocol/error.hpp"
#include "protocol/imap_parser.hpp"
#include "protocol/memory_budget.hpp"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <span>
#include <utility>
#include <vector>

namespace orvan::protocol {

// The items of a UID FETCH answer for the UIDs in [first, last], read from
// its lines as they come; several responses for one UID make one item, the
// later ones filling what they carry.
class FetchedItems {
public:
    // A range "9:5" is the range "5:9".
    FetchedItems(std::uint32_t first, std::uint32_t last)
        : first_(std::min(first, last)), last_(std::max(first, last)) {}

    // Reads one untagged line, charged to `budget` as the line reader hands
    // it out; keeps it among the response's lines only when it is no FETCH
    // response (a malformed one is dropped). An item may take the line's
    // block for its header or body, leaving `line` empty (see
    // parse_fetch_item_taking). Only what the budget allows is held.
    std::expected<bool, ProtocolError> take(Bytes& line, MemoryBudget& budget);
    // The same for answers read in one stream whose ranges do not overlap
    // (commands sent one after another without waiting): the item goes to
    // the first of `owners` whose range holds its UID, charged to `budget`
    // whichever that is. A server may answer such commands in any order,
    // even mixing their responses.
    static std::expected<bool, ProtocolError> take_into(std::span<FetchedItems* const> owners,
                                                        Bytes& line, MemoryBudget& budget);

    bool holds(std::uint32_t uid) const { return uid != 0 && uid >= first_ && uid <= last_; }
    std::vector<FetchItem> items() && { return std::move(items_); }

private:
    // The most items the list takes room for at its first item.
    static constexpr std::size_t kRoomAtOnce = 512;

    std::expected<void, ProtocolError> keep(FetchItem&& item, MemoryBudget& budget);

    std::uint32_t first_;
    std::uint32_t last_;
    std::vector<FetchItem> items_;
    // The place of each UID's item, by UID: servers answer in UID order,
    // so a new one is mostly added at the end.
    std::vector<std::pair<std::uint32_t, std::size_t>> index_;
};

} // namespace orvan::protocol
