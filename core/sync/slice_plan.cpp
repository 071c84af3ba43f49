/*
 * Works out which UIDs to fetch and cuts them into spans that include both ends. The range comes
 * first, from the folder's stored mark and the server's numbers; it is then cut by arithmetic
 * where that is enough, else from a search. Within a slice, the bodies still needed are grouped by
 * size. No state is kept between calls, and a slice size of 0 counts as 1, so that no step or
 * divisor is zero.
 */
#include "sync/slice_plan.hpp"

#include <algorithm>
#include <limits>

namespace orvan::sync {

UidRange sync_uid_range(std::uint32_t exists, std::uint32_t uidnext,
                        std::uint32_t stored_uidvalidity, std::uint32_t stored_last_uid,
                        std::uint32_t server_uidvalidity, std::uint32_t cap) {
    UidRange range;
    // UIDNEXT lies above the UIDs given out so far, so the top is one below it; 0 or 1 falls back
    // to the message count.
    range.top = uidnext >= 2 ? uidnext - 1 : exists;
    if (stored_last_uid > 0 && stored_uidvalidity == server_uidvalidity) {
        // At the highest UID, adding 1 would wrap to 0 and start the folder over.
        range.start = stored_last_uid == std::numeric_limits<std::uint32_t>::max()
                          ? stored_last_uid
                          : stored_last_uid + 1;
    } else {
        // Signed and 64 bits wide, as a small folder goes below zero: with a cap of 200, top 1000
        // starts at 801, while top 50 gives -149, raised to 1.
        std::int64_t start = std::int64_t{range.top} - (std::int64_t{cap} - 1);
        range.start = static_cast<std::uint32_t>(std::max<std::int64_t>(start, 1));
    }
    return range;
}

bool within_one_slice(UidRange range, std::uint32_t slice) {
    return std::uint64_t{range.top} - range.start + 1 <= std::max<std::uint32_t>(slice, 1);
}

std::optional<std::vector<UidSpan>> cut_range(UidRange range, std::uint32_t exists,
                                              std::uint32_t slice) {
    std::vector<UidSpan> pieces;
    if (within_one_slice(range, slice)) {
        pieces.emplace_back(range.start, range.top);
        return pieces;
    }
    if (std::uint64_t{range.top} - range.start + 1 > exists)
        return std::nullopt;
    const std::uint64_t step = std::max<std::uint32_t>(slice, 1);
    // A 32-bit `first` could wrap before passing a top near the limit, and the loop would not end.
    // The range 801 to 1000 in steps of 80 gives 801-880, 881-960 and 961-1000.
    for (std::uint64_t first = range.start; first <= range.top; first += step)
        pieces.emplace_back(
            static_cast<std::uint32_t>(first),
            static_cast<std::uint32_t>(std::min<std::uint64_t>(first + step - 1, range.top)));
    return pieces;
}

std::vector<UidSpan> cut_listed_uids(UidRange range, std::vector<std::uint32_t> listed,
                                     std::uint32_t slice) {
    const std::size_t step = std::max<std::uint32_t>(slice, 1);
    std::erase_if(listed, [&](std::uint32_t uid) { return uid < range.start || uid > range.top; });
    // Sorted first, because std::unique drops only neighbouring repeats and the spans need
    // ascending ends.
    std::sort(listed.begin(), listed.end());
    listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
    std::vector<UidSpan> pieces;
    // Steps count messages, not UIDs: 5, 9, 40, 41, 90 in twos gives (5, 9), (40, 41) and (90,
    // 90).
    for (std::size_t i = 0; i < listed.size(); i += step)
        pieces.emplace_back(listed[i], listed[std::min(i + step, listed.size()) - 1]);
    return pieces;
}

asio::awaitable<SyncResult<std::vector<UidSpan>>> plan_slices(protocol::ImapSession& session,
                                                              const std::string& mailbox,
                                                              UidRange range, std::uint32_t exists,
                                                              std::uint32_t slice) {
    if (auto cut = cut_range(range, exists, slice))
        co_return std::move(*cut);
    auto found = co_await session.uid_search(mailbox, "UID " + std::to_string(range.start) + ":" +
                                                          std::to_string(range.top));
    if (!found)
        co_return std::unexpected(SyncError(std::move(found).error()));
    co_return cut_listed_uids(range, std::move(*found), slice);
}

std::uint64_t text_cap(std::uint64_t header_text_bytes, std::uint32_t slice) {
    return std::max<std::uint64_t>(header_text_bytes / std::max<std::uint32_t>(slice, 1), 1);
}

std::uint64_t body_part_bytes(std::uint64_t body_batch_bytes) {
    return std::max<std::uint64_t>(body_batch_bytes / 2, 1);
}

std::vector<UidSpan> body_batches(const std::vector<protocol::FetchItem>& items,
                                  const std::vector<bool>& needed, std::uint64_t budget) {
    std::vector<UidSpan> batches;
    std::uint64_t used = 0;
    bool open = false;
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (!needed[k])
            continue;
        // A needed item must carry its UID, and `needed` must be as long as `items`.
        const std::uint32_t uid = *items[k].uid;
        const std::uint64_t size = items[k].rfc822_size.value_or(0);
        // `open` keeps back() off an empty list. With a budget of 10, sizes 4, 5, 3, 20, 1 make
        // four pieces: 4 and 5 together, then 3, 20 and 1 alone.
        if (open && used + size <= budget) {
            batches.back().second = uid;
            used += size;
        } else {
            batches.emplace_back(uid, uid);
            used = size;
            open = true;
        }
    }
    return batches;
}

} // namespace orvan::sync
