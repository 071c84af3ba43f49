#pragma once

// The driver of one account's synchronisation: the engine and the event pump
// as two tasks joined by the run's channel, the cancel flag, the messages the
// run stored, the checkpoint of the write-ahead log and the mail rules on
// the new messages.

#include "api/api_error.hpp"
#include "sync/sync_event.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace orvan::api {

class AppCore;

// Takes the events of the run in the order the engine sent them, on the
// pump's thread: each time all those that were waiting together (one at
// least), so that it can hand them on in one go, and nothing is held back
// once none waits. Whatever it does with a failed delivery stays inside it.
using SyncSink = std::function<void(std::vector<sync::SyncEventPayload>)>;

// The row ids of the messages a run stored, in the order they were stored.
class NewMessageList {
public:
    void append(std::int64_t id);
    std::vector<std::int64_t> copy() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::int64_t> ids_;
};

// Receives the run's events until the channel is closed and drained, keeps
// the ids of new messages and hands each event to the sink.
asio::awaitable<void> pump_sync_events(sync::SyncEventSender receiver,
                                       std::shared_ptr<NewMessageList> stored, SyncSink sink);

// Synchronises one account and answers its counts. A second call for an
// account that is synchronising joins the running synchronisation and
// answers its outcome. A cancelled synchronisation succeeds with the counts
// reached. The incoming mail rules run once on the messages the run stored,
// also when it failed part-way (their outcome is dropped).
asio::awaitable<ApiResult<sync::SyncReport>>
run_account_sync(std::shared_ptr<AppCore> core, std::int64_t account_id, SyncSink sink);

// Sends up to 20 due outbox items of the account; the outcome is dropped.
// The sync commands call it after a synchronisation without error.
asio::awaitable<void> send_due_outbox_after_sync(std::shared_ptr<AppCore> core,
                                                 std::int64_t account_id);

} // namespace orvan::api
