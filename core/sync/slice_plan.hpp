#pragma once

#include "protocol/imap_parser.hpp"
#include "protocol/imap_session.hpp"
#include "sync/sync_error.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace orvan::sync {

// Which UIDs of a folder a run fetches, and in which pieces: slices of the
// range (fetched and stored one at a time, so that memory stays bounded),
// and, within a slice of large messages, batches of bodies.

// The UID range to fetch from a folder: [start, top]; empty when start > top.
struct UidRange {
    std::uint32_t start = 1;
    std::uint32_t top = 0;
    bool empty() const { return start > top; }
};
UidRange sync_uid_range(std::uint32_t exists, std::uint32_t uidnext,
                        std::uint32_t stored_uidvalidity, std::uint32_t stored_last_uid,
                        std::uint32_t server_uidvalidity, std::uint32_t cap);

// UIDs [first, last].
using UidSpan = std::pair<std::uint32_t, std::uint32_t>;

// Whether a (non-empty) range of UIDs is one slice, whatever the server
// holds in it.
bool within_one_slice(UidRange range, std::uint32_t slice);

// The slices of a non-empty range that can be cut without asking the
// server: the whole range when it is one slice, else slices by UID when the
// range is no wider than the folder's count of messages (`exists`). Nothing
// when the server has to say which UIDs it holds there (see plan_slices).
std::optional<std::vector<UidSpan>> cut_range(UidRange range, std::uint32_t exists,
                                              std::uint32_t slice);

// Slices of at most `slice` messages from the UIDs the server listed in the
// range (in any order, repeats and UIDs outside the range ignored).
std::vector<UidSpan> cut_listed_uids(UidRange range, std::vector<std::uint32_t> listed,
                                     std::uint32_t slice);

// The range cut into slices of at most `slice` messages each. UIDs need not
// be dense: a range wider than a slice may hold far fewer messages than
// UIDs. A range no wider than the folder's count of messages is cut by UIDs
// at once, as new mail mostly comes under consecutive UIDs: however sparse
// it is, that costs at most one request per slice of the folder, and the
// first slice is fetched without waiting for an answer listing every UID. A
// wider range may hold long empty stretches, so the server is asked which
// UIDs it holds there and no request is spent on an empty stretch.
asio::awaitable<SyncResult<std::vector<UidSpan>>> plan_slices(protocol::ImapSession& session,
                                                              const std::string& mailbox,
                                                              UidRange range, std::uint32_t exists,
                                                              std::uint32_t slice);

// How much of each body comes with the headers: a slice of messages within
// this cap is held whole within `header_text_bytes`.
std::uint64_t text_cap(std::uint64_t header_text_bytes, std::uint32_t slice);

// The most bytes of bodies fetched after the headers that a part of a slice
// holds: half the budget, as one part is read while the next is fetched.
std::uint64_t body_part_bytes(std::uint64_t body_batch_bytes);

// UID pieces of the messages whose bodies are still to be fetched (`needed`),
// each together at most `budget` bytes by the sizes the server gave with the
// headers (a larger message is a piece by itself), so that a slice of big
// messages is never held in memory at once. A piece passes over the messages
// between that are not needed, which are not asked for: the few long
// messages of a slice lie apart, and a request for each run of them cost a
// round trip to the server for every one or two messages. A message whose
// size the server did not give counts as empty.
std::vector<UidSpan> body_batches(const std::vector<protocol::FetchItem>& items,
                                  const std::vector<bool>& needed, std::uint64_t budget);

} // namespace orvan::sync
