/*
 * Turns events and reports into the JSON handed onwards. An event first becomes a payload with its
 * kind as a name; the payload is then written by hand when its texts are valid UTF-8, and through
 * the JSON library otherwise. Both ways give the same keys in the same order.
 */
#include "sync/sync_event.hpp"

#include "common/json_text.hpp"
#include "common/text.hpp"

#include <nlohmann/json.hpp>

namespace orvan::sync {

namespace {

// Indexed by the value of SyncEventKind, so the order here must follow the enum.
constexpr std::array<std::string_view, 7> kKindNames = {
    "Started", "FolderSynced", "MessageFetched", "Completed", "Failed", "Cancelled", "OpsReplayed",
};

std::string dump(const nlohmann::ordered_json& value) {
    // No indentation, and non-ASCII text stays as it is; with the replace handler invalid UTF-8
    // becomes U+FFFD, where the default handler would throw.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

} // namespace

std::string_view sync_event_kind_name(SyncEventKind kind) {
    auto index = static_cast<std::size_t>(kind);
    // A value past the table, such as 7, reads as "Failed" instead of reaching outside it.
    return index < kKindNames.size() ? kKindNames[index] : std::string_view("Failed");
}

SyncEventPayload to_payload(SyncEvent event) {
    // The new message id is left behind here, so it never shows in the JSON.
    return SyncEventPayload{event.account_id, std::string(sync_event_kind_name(event.kind)),
                            std::move(event.folder), std::move(event.detail)};
}

std::string sync_event_payload_json(const SyncEventPayload& payload) {
    // Written directly, one a stored message (see append_json_string).
    if (is_valid_utf8(payload.kind) && (!payload.folder || is_valid_utf8(*payload.folder)) &&
        is_valid_utf8(payload.detail)) {
        // Room for the keys, the number and the texts unescaped at once, not
        // grown three or four times over.
        std::string text;
        // The 80 covers the fixed part: 42 characters of keys and punctuation, up to 20 for the
        // number and 6 quotes make 68. Escapes can still make the string grow.
        text.reserve(80 + payload.kind.size() + (payload.folder ? payload.folder->size() : 0) +
                     payload.detail.size());
        text += "{\"accountId\":";
        text += std::to_string(payload.account_id);
        text += ",\"kind\":";
        append_json_string(text, payload.kind);
        text += ",\"folder\":";
        if (payload.folder)
            append_json_string(text, *payload.folder);
        else
            text += "null";
        text += ",\"detail\":";
        append_json_string(text, payload.detail);
        text.push_back('}');
        return text;
    }
    // Reached only with invalid UTF-8. The ordered type keeps the keys as inserted, where the
    // plain one would sort them.
    nlohmann::ordered_json out;
    out["accountId"] = payload.account_id;
    out["kind"] = payload.kind;
    out["folder"] = payload.folder ? nlohmann::ordered_json(*payload.folder) : nullptr;
    out["detail"] = payload.detail;
    return dump(out);
}

std::string sync_report_json(const SyncReport& report) {
    nlohmann::ordered_json out;
    out["pulledNew"] = report.pulled_new;
    out["flagsUpdated"] = report.flags_updated;
    out["orphaned"] = report.orphaned;
    return dump(out);
}

} // namespace orvan::sync
