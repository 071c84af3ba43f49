/*
 * Builds one JSON object from the start facts, the data directory and the core's keystore kind,
 * and passes reader events on to the shell. app_info needs a core in ctx; reader_emit uses only
 * the shell and answers null once the event is sent.
 */
#include "commands/app_info_commands.hpp"

#include "commands/dispatcher.hpp"
#include "commands/events.hpp"
#include "common/text.hpp"

namespace orvan::commands::bodies {

asio::awaitable<CommandResult> app_info(CommandContext& ctx, const Args&) {
    const AppState& state = ctx.state;
    const auto& facts = state.start_facts();
    // An empty optional becomes null, so its key stays in the answer. The branch has to be if
    // constexpr: std::string has no native(), so a plain if would not compile for data_note.
    auto optional_text = [](const auto& value) -> api::Json {
        if (!value)
            return nullptr;
        if constexpr (std::is_same_v<std::decay_t<decltype(*value)>, std::filesystem::path>)
            return utf8_lossy(value->native());
        else
            return utf8_lossy(*value);
    };
    api::Json info = api::Json::object();
    info["dataDir"] = utf8_lossy(state.data_dir().native());
    info["portable"] = state.portable();
    info["dataMode"] = facts.data_mode;
    info["migratedFrom"] = optional_text(facts.migrated_from);
    info["dataNote"] = optional_text(facts.data_note);
    info["keystoreKind"] = ctx.core->current_keystore_kind();
    info["apiVersion"] =
        "orvan-core " ORVAN_VERSION " (schema v" + std::to_string(kApiSchemaVersion) + ")";
    info["schemaVersion"] = kApiSchemaVersion;
    co_return info;
}

// Only the two events the reader window sends: a page that could relay any
// name could forge the back end's own events, an update result among them.
asio::awaitable<CommandResult> reader_emit(CommandContext& ctx, const Args& args) {
    const auto& event = args.text("event");
    if (event != kReaderWinCompose && event != kReaderChanged)
        co_return std::unexpected(std::string(kEmitFailedPrefix) +
                                  "event not allowed: " + json_string(event));
    const auto& payload = args.get<api::ArgJson>("payload");
    // With the replace handler, invalid UTF-8 in the payload becomes U+FFFD where the default
    // handler would throw; -1 keeps the text on one line.
    const auto json = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (auto sent = emit_event(ctx.state.shell(), event, json); !sent)
        co_return std::unexpected(std::string(kEmitFailedPrefix) + sent.error());
    co_return api::Json(nullptr);
}

} // namespace orvan::commands::bodies
