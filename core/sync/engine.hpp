#pragma once

#include "sync/ahead_fetcher.hpp"
#include "sync/sync_context.hpp"
#include "sync/sync_error.hpp"
#include "sync/sync_event.hpp"

#include <asio/awaitable.hpp>

#include <memory>

namespace orvan::sync {

// The engine of one run on the context's logged-in session: plans the
// folders, fetches each one's new mail a slice at a time (with the helper's
// session beside its own, when `helper` is given and logs in), sends the
// slices through the record reader and the store writer, reports progress,
// then replays the queued server operations.
asio::awaitable<SyncResult<SyncReport>> run_engine(const SyncContext& ctx,
                                                   std::shared_ptr<FetchHelper> helper);

} // namespace orvan::sync
