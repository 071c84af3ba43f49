#include "protocol/imap_fetched_items.hpp"

namespace orvan::protocol {

namespace {

// What a later response carries replaces what an earlier one gave; an
// empty flag list counts as none, since it cannot be told from none.
void merge(FetchItem& into, FetchItem&& later) {
    if (!later.flags.empty())
        into.flags = std::move(later.flags);
    if (later.internal_date)
        into.internal_date = std::move(later.internal_date);
    if (later.rfc822_size)
        into.rfc822_size = later.rfc822_size;
    if (later.envelope)
        into.envelope = std::move(later.envelope);
    if (later.header)
        into.header = std::move(later.header);
    if (later.body)
        into.body = std::move(later.body);
    if (later.text_from)
        into.text_from = std::move(later.text_from);
}

} // namespace

std::expected<bool, ProtocolError> FetchedItems::take(Bytes& line, MemoryBudget& budget) {
    FetchedItems* const self = this;
    return take_into(std::span(&self, 1), line, budget);
}

std::expected<bool, ProtocolError> FetchedItems::take_into(std::span<FetchedItems* const> owners,
                                                           Bytes& line, MemoryBudget& budget) {
    auto parsed = parse_fetch_item_taking(line, budget);
    if (!parsed) {
        if (budget.exhausted())
            return std::unexpected(std::move(parsed).error());
        return false;
    }
    if (!*parsed)
        return true;
    FetchItem& item = **parsed;
    auto owner = std::find_if(owners.begin(), owners.end(), [&](const FetchedItems* o) {
        return item.uid && o->holds(*item.uid);
    });
    if (owner == owners.end()) {
        budget.release(held_size(item));
        return false;
    }
    auto kept = (*owner)->keep(std::move(item), budget);
    if (!kept)
        return std::unexpected(std::move(kept).error());
    return false;
}

std::expected<void, ProtocolError> FetchedItems::keep(FetchItem&& item, MemoryBudget& budget) {
    auto known = std::lower_bound(index_.begin(), index_.end(), *item.uid,
                                  [](const auto& e, std::uint32_t uid) { return e.first < uid; });
    if (known == index_.end() || known->first != *item.uid) {
        const auto at = known - index_.begin();
        auto indexed = push_back_charged(index_, std::pair{*item.uid, items_.size()}, budget);
        if (!indexed)
            return std::unexpected(std::move(indexed).error());
        std::rotate(index_.begin() + at, index_.end() - 1, index_.end());
        if (items_.capacity() == 0) {
            // Room for the range's items at once, up to a slice's worth: an
            // item takes some 500 bytes, and a list grown as they came moved
            // all those kept so far at every step (two moves an item). Left
            // to grow so when the budget cannot spare it now.
            const std::uint64_t range = std::uint64_t{last_} - first_ + 1;
            const auto count =
                static_cast<std::size_t>(std::min<std::uint64_t>(range, kRoomAtOnce));
            const std::size_t bytes = heap_size(count * sizeof(FetchItem));
            if (budget.has_room(bytes) && budget.charge(bytes))
                items_.reserve(count);
        }
        return push_back_charged(items_, std::move(item), budget);
    }
    FetchItem& into = items_[known->second];
    budget.release(held_size(into) + held_size(item));
    merge(into, std::move(item));
    return budget.charge(held_size(into));
}

} // namespace orvan::protocol
