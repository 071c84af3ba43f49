#pragma once

#include "common/channel.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace orvan::sync {

// The kinds of progress events; the value is fixed, the pages see the name.
enum class SyncEventKind : std::uint8_t {
    Started = 0,
    FolderSynced = 1,
    MessageFetched = 2,
    Completed = 3,
    Failed = 4, // never sent: a failed sync is reported by its error
    Cancelled = 5,
    OpsReplayed = 6,
};

// "Started", "FolderSynced", … from a fixed table indexed by the value.
std::string_view sync_event_kind_name(SyncEventKind kind);

struct SyncEvent {
    std::int64_t account_id = 0;
    SyncEventKind kind = SyncEventKind::Started;
    // The server name exactly as LIST gave it (never the display name).
    std::optional<std::string> folder;
    std::string detail;
    // Only on MessageFetched: the row id of the message just stored.
    std::optional<std::int64_t> new_message_id;

    bool operator==(const SyncEvent&) const = default;
};

// What the event pump hands to the sink.
struct SyncEventPayload {
    std::int64_t account_id = 0;
    std::string kind;
    std::optional<std::string> folder;
    std::string detail;

    bool operator==(const SyncEventPayload&) const = default;
};

SyncEventPayload to_payload(SyncEvent event);
// {"accountId":…,"kind":…,"folder":… or null,"detail":…}, keys in that order.
std::string sync_event_payload_json(const SyncEventPayload& payload);

// The counts of one account sync, also when it ended at a cancel request.
struct SyncReport {
    std::uint64_t pulled_new = 0;
    std::uint64_t flags_updated = 0;
    std::uint64_t orphaned = 0;

    bool operator==(const SyncReport&) const = default;
};

// {"pulledNew":…,"flagsUpdated":…,"orphaned":…}
std::string sync_report_json(const SyncReport& report);

// The run's event channel: unbounded, any number of senders, one receiver.
// A receiver that is gone closes it; later sends are dropped without error.
using SyncEventChannel = Channel<SyncEvent>;
using SyncEventSender = std::shared_ptr<SyncEventChannel>;

} // namespace orvan::sync
