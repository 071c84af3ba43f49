/*
 * Builds the JSON of the page events and hands it to the shell. Each payload becomes an ordered
 * object, is dumped to compact text and goes through emit_event, which checks the event name
 * first. Batches of sync events skip that check and reach the shell in one call. The small
 * emitters discard the returned error, so a caller cannot learn from them that an event was lost.
 */
#include "commands/events.hpp"

#include "common/utf.hpp"

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include <cmath>

namespace orvan::commands {

namespace {

using OrderedJson = nlohmann::ordered_json;

// Indent -1 gives one line without spaces, and false keeps non-ASCII characters unescaped. The
// replace handler puts U+FFFD in place of bad UTF-8, where the library's default would throw.
std::string dump(const OrderedJson& value) {
    return value.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

} // namespace

std::string json_string(std::string_view text) {
    return dump(OrderedJson(std::string(text)));
}

// The ordered object keeps keys as inserted, so moving an assignment changes the output. A default
// payload starts {"accountId":0,"email":"".
std::string to_event_json(const SyncAllStatePayload& p) {
    OrderedJson j = OrderedJson::object();
    j["accountId"] = p.account_id;
    j["email"] = p.email;
    j["index"] = p.index;
    j["total"] = p.total;
    j["state"] = p.state;
    j["pulledNew"] = p.pulled_new;
    j["detail"] = p.detail;
    return dump(j);
}

// The percent key is written in every case, as null when there is no usable number.
std::string to_event_json(const UpdateProgressPayload& p) {
    OrderedJson j = OrderedJson::object();
    j["phase"] = p.phase;
    // A float always, so 95 reads back as 95.0; NaN and infinities are no
    // JSON numbers.
    if (p.percent && std::isfinite(*p.percent))
        j["percent"] = *p.percent;
    else
        j["percent"] = nullptr;
    j["message"] = p.message;
    return dump(j);
}

std::string to_event_json(const UpdateResultPayload& p) {
    OrderedJson j = OrderedJson::object();
    j["ok"] = p.ok;
    j["phase"] = p.phase;
    j["message"] = p.message;
    j["manualFallback"] = p.manual_fallback;
    return dump(j);
}

bool valid_event_name(std::string_view name) {
    if (name.empty())
        return false;
    std::size_t pos = 0;
    while (pos < name.size()) {
        const std::size_t start = pos;
        const char32_t cp = next_utf8(name, pos);
        // U+FFFD stands for a decoding failure unless the name really holds its three bytes EF BF
        // BD. That genuine character passes here but is refused below, being neither letter nor
        // digit. So "sync-event" is valid, while "sync event" fails at the space.
        if (cp == U'\uFFFD' && !(pos - start == 3 && name.substr(start, 3) == "\xEF\xBF\xBD"))
            return false; // not UTF-8
        if (cp == U'-' || cp == U'/' || cp == U':' || cp == U'_')
            continue;
        if (!u_isalnum(static_cast<UChar32>(cp)))
            return false;
    }
    return true;
}

std::expected<void, std::string> emit_event(shell::Shell& shell, std::string_view name,
                                            std::string_view json,
                                            std::optional<std::string_view> label) {
    // The refused name is quoted as JSON, so control characters in it arrive escaped in the error
    // text.
    if (!valid_event_name(name))
        return std::unexpected("invalid event name: " + json_string(name));
    return shell.emit(name, json, label);
}

void emit_sync_event(shell::Shell& shell, const sync::SyncEventPayload& payload) {
    (void)emit_event(shell, kSyncEvent, sync::sync_event_payload_json(payload));
}

void emit_sync_events(shell::Shell& shell, std::span<const sync::SyncEventPayload> payloads) {
    std::vector<std::string> jsons;
    jsons.reserve(payloads.size());
    for (const auto& payload : payloads)
        jsons.push_back(sync::sync_event_payload_json(payload));
    // The name is ours and valid: not checked again for every payload.
    (void)shell.emit_each(kSyncEvent, jsons);
}

void emit_sync_all_state(shell::Shell& shell, const SyncAllStatePayload& payload) {
    (void)emit_event(shell, kSyncAllState, to_event_json(payload));
}

void emit_update_progress(shell::Shell& shell, const UpdateProgressPayload& payload) {
    (void)emit_event(shell, kUpdateProgress, to_event_json(payload));
}

void emit_update_result(shell::Shell& shell, const UpdateResultPayload& payload) {
    (void)emit_event(shell, kUpdateResult, to_event_json(payload));
}

void emit_boot_stage(shell::Shell& shell, std::string_view stage) {
    (void)emit_event(shell, kBootStage, json_string(stage));
}

// Without a shell the events are dropped silently.
void SyncEventSink::operator()(const std::vector<sync::SyncEventPayload>& payloads) const {
    if (shell_)
        emit_sync_events(*shell_, payloads);
}

} // namespace orvan::commands
