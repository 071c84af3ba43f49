/*
 * Synchronises one account or several in turn, and passes on requests to cancel. sync_account runs
 * on the core in its context and answers with the counts of the report. sync_all_sequential first
 * brings up the progress window, then takes the core from its slot, loads the addresses and works
 * through the ids one by one. Its progress and its failures per account reach the pages as state
 * events, not through the command's result. In both, due outbox mail is sent only after a
 * successful synchronisation.
 */
#include "commands/sync_commands.hpp"

#include "api/accounts.hpp"
#include "api/core.hpp"
#include "api/sync.hpp"
#include "commands/bodies.hpp"
#include "commands/dispatcher.hpp"
#include "commands/events.hpp"

#include <map>
#include <vector>

namespace orvan::commands {

namespace {

constexpr const char* kSyncWindowFailedText = "进度子窗创建失败: ";

api::Json report_json(const sync::SyncReport& report) {
    api::Json out = api::Json::object();
    out["pulledNew"] = report.pulled_new;
    out["flagsUpdated"] = report.flags_updated;
    out["orphaned"] = report.orphaned;
    return out;
}

// The payload holds signed 64-bit numbers, hence the casts from the unsigned index and counters.
// The index counts from zero: the first of three accounts is sent as index 0, total 3.
SyncAllStatePayload state_payload(std::int64_t account_id, std::string email, std::size_t index,
                                  std::size_t total, const char* state, std::uint64_t pulled_new,
                                  std::string detail) {
    SyncAllStatePayload payload;
    payload.account_id = account_id;
    payload.email = std::move(email);
    payload.index = static_cast<std::int64_t>(index);
    payload.total = static_cast<std::int64_t>(total);
    payload.state = state;
    payload.pulled_new = static_cast<std::int64_t>(pulled_new);
    payload.detail = std::move(detail);
    return payload;
}

// A new sink for each account: every engine event becomes "sync-event" for
// every window.
api::SyncSink event_sink(AppState& state) {
    return SyncEventSink(state.shell_handle());
}

// Shows the fetch-progress window when it exists, else builds it; a window
// built once is reused and not placed again.
std::expected<void, std::string> bring_up_sync_window(AppState& state) {
    auto& shell = state.shell();
    if (shell.show_and_focus_window(kSyncWindowLabel))
        return {};
    auto built = shell.build_window(sync_window_spec(state.data_dir()));
    if (!built)
        return std::unexpected(kSyncWindowFailedText + built.error());
    shell.center_over_main(kSyncWindowLabel);
    return {};
}

// An empty list gives an empty string, so the closing event carries no detail when nothing failed.
// Two failures A and B give "2 个账号收取失败：A；B", with the separator only between entries.
std::string failure_summary(const std::vector<std::string>& failures) {
    if (failures.empty())
        return {};
    std::string text = std::to_string(failures.size()) + " 个账号收取失败：";
    for (std::size_t i = 0; i < failures.size(); ++i) {
        if (i > 0)
            text += "；";
        text += failures[i];
    }
    return text;
}

} // namespace

shell::WindowSpec sync_window_spec(const std::filesystem::path& data_dir) {
    shell::WindowSpec spec;
    spec.label = kSyncWindowLabel;
    spec.page = "sync-progress.html";
    spec.title = "收取邮件";
    spec.width = 420;
    spec.height = 240;
    spec.data_folder = data_dir / "webview2";
    // A run goes on when the window is closed, and the next run shows the
    // same window and page again.
    spec.close_hides = true;
    return spec;
}

std::string sync_failure_label(std::int64_t account_id, const std::string& email) {
    if (email.empty())
        return "账号 " + std::to_string(account_id);
    return email;
}

} // namespace orvan::commands

namespace orvan::commands::bodies {

CommandResult cancel_sync_cmd(CommandContext& ctx, const Args& args) {
    // Does not wait for the synchronisation to stop: it sees the flag at its
    // next check.
    return api::Json(ctx.core->request_sync_cancel(args.integer("accountId")));
}

asio::awaitable<CommandResult> sync_account(CommandContext& ctx, const Args& args) {
    const std::int64_t account_id = args.integer("accountId");
    auto sink = event_sink(ctx.state);
    auto report = co_await api::run_account_sync(ctx.core, account_id, std::move(sink));
    if (!report)
        co_return std::unexpected(api::format_api_error(report.error()));
    // Reached only when the synchronisation succeeded. The report is already held, and what is
    // returned below does not depend on how the sending went.
    co_await api::send_due_outbox_after_sync(ctx.core, account_id);
    co_return report_json(*report);
}

asio::awaitable<CommandResult> sync_all_sequential(CommandContext& ctx, const Args& args) {
    const auto& ids = args.get<std::vector<std::int64_t>>("accountIds");
    // A window that can't be built ends the command here, before any account is touched or any
    // state event is sent.
    if (auto window = bring_up_sync_window(ctx.state); !window)
        co_return std::unexpected(std::move(window.error()));
    // After the window: it shows even while the store is still locked.
    auto core = api::require_core(ctx.state.core_slot());
    // The core comes from the slot and not from ctx.core, so a store that is not open yet becomes
    // an error text, with the window already on screen.
    if (!core)
        co_return std::unexpected(std::move(core.error()));
    auto accounts = co_await api::load_account_list(**core);
    if (!accounts)
        co_return std::unexpected(api::format_api_error(accounts.error()));
    // Looked up once for the whole run. An id without an entry is still tried below, with an empty
    // address, and sync_failure_label then names it by its number.
    std::map<std::int64_t, std::string> emails;
    for (const auto& account : *accounts)
        emails.emplace(account.id, account.email);

    auto& shell = ctx.state.shell();
    const std::size_t total = ids.size();
    std::vector<std::string> failures;
    // Strictly one account at a time: each id gets "running", then "done" or "failed". An id
    // listed twice is synchronised twice, and an empty list goes straight to "all_done" with total
    // 0.
    for (std::size_t index = 0; index < total; ++index) {
        const std::int64_t id = ids[index];
        const auto found = emails.find(id);
        const std::string email = found == emails.end() ? std::string() : found->second;
        emit_sync_all_state(shell, state_payload(id, email, index, total, "running", 0, {}));
        auto sink = event_sink(ctx.state);
        auto report = co_await api::run_account_sync(*core, id, std::move(sink));
        if (!report) {
            // Used twice: behind the account's label in the closing summary, and alone as the
            // detail of the "failed" event, which carries the address itself.
            std::string text = api::format_api_error(report.error());
            failures.push_back(sync_failure_label(id, email) + "：" + text);
            emit_sync_all_state(shell, state_payload(id, email, index, total, "failed", 0, text));
            // One failed account does not stop the run; it only skips its own outbox and the
            // "done" event.
            continue;
        }
        co_await api::send_due_outbox_after_sync(*core, id);
        emit_sync_all_state(shell,
                            state_payload(id, email, index, total, "done", report->pulled_new, {}));
    }
    // Closes the run with account 0, no address and index equal to total, which no event inside
    // the loop has.
    emit_sync_all_state(
        shell, state_payload(0, {}, total, total, "all_done", 0, failure_summary(failures)));
    // Null even when accounts failed: a caller learns of them only from the events.
    co_return api::Json(nullptr);
}

} // namespace orvan::commands::bodies
