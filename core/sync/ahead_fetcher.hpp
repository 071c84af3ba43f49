#pragma once

#include "common/channel.hpp"
#include "protocol/imap_parser.hpp"
#include "protocol/imap_session.hpp"
#include "store/folders.hpp"
#include "sync/account_settings.hpp"
#include "sync/slice_fetch.hpp"
#include "sync/slice_plan.hpp"

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvan::sync {

// A second session on the account that fetches the next folder or slice
// while the engine fetches one, so that the server works on two at once.
// Only the task fetching with it touches the session, one task at a time, on
// a strand of its own; the engine hears of it through the channels alone.
struct FetchHelper {
    explicit FetchHelper(protocol::ImapConfig config) : session(std::move(config)) {}
    protocol::ImapSession session;
    asio::any_io_executor executor;
    // Whether its login went through, sent once.
    Channel<bool> logged_in;
    // The mailbox it has selected, and that mailbox's UIDVALIDITY.
    std::string selected;
    std::uint32_t uidvalidity = 0;
};

// Starts the helper's connection beside the engine's own, on a strand of
// its own next to `here`, so that on a context run by several threads its
// answers may be read beside the engine's on another one. It logs in only once `go` says the
// engine's own login went through: wrong credentials are then tried once,
// not twice.
std::shared_ptr<FetchHelper> start_fetch_helper(const ImapAccountConfig& settings,
                                                asio::any_io_executor here,
                                                std::shared_ptr<Channel<bool>> go);

// What the helper is asked to fetch: a folder (by its turn in the run), and
// either a slice of it (the engine then fetches the slice before it) or,
// when `range` is empty, the whole range a folder of one slice has to fetch,
// found from its SELECT answer and the stored state the engine read at the
// start.
struct AheadRequest {
    std::size_t position = 0;
    std::string mailbox;
    std::optional<UidSpan> range;
    // For a slice: the UIDVALIDITY its UIDs belong to.
    std::uint32_t uidvalidity = 0;
    // For a whole folder: what the store holds of it.
    std::uint32_t stored_uidvalidity = 0;
    std::uint32_t stored_last_uid = 0;
    std::uint32_t first_sync_cap = 0;
    std::uint32_t slice = 0;
    std::uint64_t text_cap = 0;
    // The most bytes of the bodies cut at `text_cap` that the helper fetches
    // after the headers; a slice whose cut bodies come to more leaves them
    // to the engine, which fetches them a part at a time.
    std::uint64_t body_bytes = 0;
};

// What the helper fetched for the engine. `failed`: the session is no use
// any more.
struct Ahead {
    std::size_t position = 0;
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    bool failed = false;
    // The folder's SELECT answer, when the helper selected it for this.
    std::optional<protocol::SelectInfo> info;
    // Empty when there was nothing to fetch for it.
    std::optional<SliceAnswer> answer;
};

// The engine's side of the helper: asks it for one folder or slice at a time
// and takes what it fetched. Works without a helper too (then it is never
// free). Used by the engine's coroutine only.
class AheadFetcher {
public:
    // `first_sync_cap` and `slice` as the engine's; `text_cap` what of each
    // body comes with the headers (see text_cap), `body_bytes` the most of
    // the bodies cut there that the helper fetches for a slice.
    AheadFetcher(std::shared_ptr<FetchHelper> helper, std::uint32_t first_sync_cap,
                 std::uint32_t slice, std::uint64_t text_cap, std::uint64_t body_bytes);

    // Has the helper fetch the whole new range of the folder whose turn in
    // the run is `position`, found from its SELECT answer and the state the
    // store held of it (`stored`), when that range is one slice.
    void start_folder(std::size_t position, const std::string& mailbox,
                      const std::optional<store::FolderRow>& stored);
    // Has the helper fetch one slice of the folder whose turn is `position`,
    // under the UIDVALIDITY its UIDs were taken under.
    void start_slice(std::size_t position, const std::string& mailbox, UidSpan slice,
                     std::uint32_t uidvalidity);
    // What the helper fetched for the folder whose turn is `position`
    // (`first` and `last` 0 for its whole new range), waiting for it. Nothing
    // when it failed, or was asked for something else: something the engine
    // comes to later stays with it, something the engine passed by is
    // dropped.
    asio::awaitable<std::optional<Ahead>> take(std::size_t position, std::uint32_t first,
                                               std::uint32_t last);
    // Waits for the fetch under way, if any: it ends before the sessions go.
    asio::awaitable<void> finish();
    // The mailbox the helper was last asked for, which it selects for that.
    const std::string& mailbox() const { return mailbox_; }

private:
    // What the helper was last asked for: a folder by its turn in the run,
    // and a slice of it, or 0 and 0 for its whole new range.
    struct Key {
        std::size_t position = 0;
        std::uint32_t first = 0;
        std::uint32_t last = 0;
        bool operator==(const Key&) const = default;
        // The engine comes to this before `other`: folders in their turn, a
        // folder's whole range before its slices, its slices in UID order.
        bool before(const Key& other) const {
            return position != other.position ? position < other.position : first < other.first;
        }
    };
    // Whether the helper can take a fetch now: logged in, not failed, not
    // busy. A helper whose login has not finished yet is asked again later.
    bool free();
    void start(AheadRequest request, std::uint32_t first, std::uint32_t last);

    std::shared_ptr<FetchHelper> helper_;
    std::uint32_t first_sync_cap_;
    std::uint32_t slice_;
    std::uint64_t text_cap_;
    std::uint64_t body_bytes_;
    // Unknown until its login finished.
    std::optional<bool> logged_in_;
    bool failed_ = false;
    std::optional<Key> pending_;
    std::string mailbox_;
    std::shared_ptr<Channel<Ahead>> out_ = std::make_shared<Channel<Ahead>>();
};

} // namespace orvan::sync
