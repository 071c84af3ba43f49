/*
 * Takes a page call from its name to its answer. A lookup finds the table row, then a synchronous
 * command runs to its end on the calling thread, while an asynchronous one becomes a detached
 * coroutine that owns the call. Both paths read the arguments, check the core if the row requires
 * it, run the body and settle the reply. The detached task holds references to the row and the
 * application state, so both must outlive it.
 */
#include "commands/dispatcher.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/strand.hpp>

#include <exception>

namespace orvan::commands {

namespace {

// A command that throws has not completed; its call is still answered.
std::string failure_text(std::exception_ptr error) {
    return "join: " + api::detail::exception_text(error);
}

void settle(Reply& reply, CommandResult result) {
    if (result)
        reply.resolve(*result);
    else
        reply.reject(result.error());
}

// Arguments first, then the readiness check the table names.
std::expected<CommandContext, std::string> prepare(const CommandSpec& spec, AppState& state,
                                                   const Call& call, Args& args) {
    auto read = read_arguments(spec.name, spec.args(), call.payload);
    if (!read)
        return std::unexpected(std::move(read.error()));
    // The values go into the caller's Args, because the body takes them by reference after prepare
    // has returned.
    args = std::move(*read);
    CommandContext ctx{state, spec, call.window, nullptr};
    // With any other check value ctx.core stays null, and a body that needs the core has to fetch
    // it itself.
    if (spec.core == CoreCheck::Required) {
        auto core = api::require_core(state.core_slot());
        if (!core)
            return std::unexpected(std::move(core.error()));
        ctx.core = std::move(*core);
    }
    return ctx;
}

void run_sync(const CommandSpec& spec, AppState& state, Call& call) {
    auto reply = std::move(call.reply);
    CommandResult result;
    // Argument reading is inside the try as well, so its exceptions become a rejection too instead
    // of reaching the caller.
    try {
        Args args;
        auto ctx = prepare(spec, state, call, args);
        result = ctx ? spec.sync_body(*ctx, args) : std::unexpected(std::move(ctx.error()));
    } catch (...) {
        result = std::unexpected(failure_text(std::current_exception()));
    }
    settle(*reply, std::move(result));
}

// Owns the whole call; everything, argument reading included, runs on a
// worker thread.
asio::awaitable<void> run_async(const CommandSpec& spec, AppState& state, Call call) {
    std::optional<CommandResult> result;
    std::exception_ptr failure;
    try {
        Args args;
        auto ctx = prepare(spec, state, call, args);
        if (!ctx)
            result.emplace(std::unexpected(std::move(ctx.error())));
        else
            result.emplace(co_await spec.async_body(*ctx, args));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        result.emplace(std::unexpected(failure_text(failure)));
    settle(*call.reply, std::move(*result));
}

} // namespace

bool invoke_handler(const CommandTable& table, AppState& state, Call& call) {
    const CommandSpec* spec = table.find(call.name);
    if (!spec || !spec->has_body())
        return false;
    if (spec->kind == CommandKind::Sync) {
        run_sync(*spec, state, call);
        return true;
    }
    // A fresh strand never runs the task inline: the calling thread only
    // moves the call into the task frame and queues it.
    asio::co_spawn(asio::make_strand(state.runtime().executor()),
                   run_async(*spec, state, std::move(call)), asio::detached);
    return true;
}

bool invoke_handler(AppState& state, Call& call) {
    return invoke_handler(command_table(), state, call);
}

std::string command_not_found_text(std::string_view name) {
    std::string text = "Command ";
    text.append(name).append(" not found");
    return text;
}

void dispatch(const CommandTable& table, AppState& state, Call call) {
    // The reply may be used only after false, when the call is still whole; after true it has been
    // moved away. An unknown name "abc" is rejected with "Command abc not found".
    if (!invoke_handler(table, state, call))
        call.reply->reject(command_not_found_text(call.name));
}

void dispatch(AppState& state, Call call) {
    dispatch(command_table(), state, std::move(call));
}

} // namespace orvan::commands
