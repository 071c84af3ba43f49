/*
 * Answers the framework commands that pages call, each on behalf of the window it came from. A
 * call enters at run, which looks up its name in kCommands and its window by label, reads the
 * payload against the argument list of the table entry, and hands both to the entry's body in a
 * Context. The body only returns a value or an error text; run alone turns that into the reply. So
 * whatever a body does directly happens before the answer, and work that must follow it has to be
 * posted.
 */
#include "framework/framework_commands.hpp"

#include "commands/args.hpp"
#include "commands/command_table.hpp"
#include "framework/framework.hpp"

#include <algorithm>
#include <array>

namespace orvan::framework {

namespace {

using commands::ArgSpec;
using commands::ArgType;
using Result = commands::CommandResult;

// The grant is for a window as a whole: a label added here opens every command in kCommands to
// that window's pages.
constexpr std::array kGrantedLabels{std::string_view("main"), std::string_view("reader-win"),
                                    std::string_view("splash"), std::string_view("syncwin")};

// A refused name is echoed back; a page could send a very long one.
constexpr std::size_t kMaxEchoedName = 64;

// What a body may use while it runs. The arguments live on the stack of run, so a task that a body
// posts must copy what it needs, as close does with the label.
struct Context {
    Framework& framework;
    Window& window;
    const commands::Args& args;
};

using Body = Result (*)(Context& ctx);

// One table entry. The list has room for two arguments; a command with three needs a larger array
// here.
struct FrameworkCommand {
    std::string_view name;
    std::array<ArgSpec, 2> arg_list{};
    // Must equal the number of specs filled in: args() passes on just the first arg_count slots,
    // so with a smaller count a listed argument would never reach read_arguments.
    std::size_t arg_count = 0;
    Body body = nullptr;

    std::span<const ArgSpec> args() const { return {arg_list.data(), arg_count}; }
};

// Yields a copy of the checked "event" argument, or a finished error text. The command name serves
// only that text.
std::expected<std::string, std::string> event_name(std::string_view command,
                                                   const commands::Args& args) {
    const auto& event = args.text("event");
    if (!is_valid_event_name(event))
        return std::unexpected(commands::invalid_args(command, "event", "not a valid event name"));
    return event;
}

Result listen(Context& ctx) {
    auto event = event_name("event:listen", ctx.args);
    if (!event)
        return std::unexpected(event.error());
    // A repeated listen is answered at once without a replay, so a window that already listens
    // does not get the kept events a second time.
    if (ctx.window.listens(*event))
        return nullptr;
    ctx.window.listen(*event);
    // Before the answer: the page hears what was sent before it listened
    // ahead of what comes after.
    ctx.framework.replay_kept(ctx.window, *event);
    return nullptr;
}

Result unlisten(Context& ctx) {
    auto event = event_name("event:unlisten", ctx.args);
    if (!event)
        return std::unexpected(event.error());
    ctx.window.unlisten(*event);
    return nullptr;
}

Result emit(Context& ctx) {
    auto event = event_name("event:emit", ctx.args);
    if (!event)
        return std::unexpected(event.error());
    // An event sent without a payload carries JSON null, so listeners still receive valid JSON.
    const auto payload = ctx.args.get_optional<api::ArgJson>("payload").value_or(nullptr);
    // The text is compact and keeps non-ASCII characters as they are. With the replace handler,
    // invalid UTF-8 becomes U+FFFD; the default handler would throw out of the command.
    auto sent = ctx.framework.emit(
        *event, payload.dump(-1, ' ', false, api::ArgJson::error_handler_t::replace));
    if (!sent)
        return std::unexpected(sent.error());
    return nullptr;
}

Result close(Context& ctx) {
    // After the answer: the window and its page may be gone then.
    ctx.framework.main_thread().post([&framework = ctx.framework, label = ctx.window.label()] {
        // Looked up again by label, since the window may have gone between the post and this task;
        // then there is nothing left to close.
        if (auto* window = framework.find_window(label))
            window->request_close();
    });
    return nullptr;
}

Result minimize(Context& ctx) {
    ctx.window.minimize();
    return nullptr;
}

Result toggle_maximize(Context& ctx) {
    ctx.window.toggle_maximize();
    return nullptr;
}

Result start_dragging(Context& ctx) {
    ctx.window.begin_move_drag();
    return nullptr;
}

Result show(Context& ctx) {
    ctx.window.show();
    return nullptr;
}

Result set_focus(Context& ctx) {
    ctx.window.present();
    return nullptr;
}

Result is_visible(Context& ctx) {
    return ctx.window.is_visible();
}

Result is_maximized(Context& ctx) {
    return ctx.window.is_maximized();
}

Result version(Context& ctx) {
    return ctx.framework.config().version;
}

// Answers a plain true without asking anyone; request_permission below answers the string
// "granted" in the same way, so a page that checks first goes straight on to notify.
Result permission_granted(Context&) {
    return true;
}

Result request_permission(Context&) {
    return "granted";
}

Result notify(Context& ctx) {
    ctx.framework.notify(ctx.args.text("title"), ctx.args.text("body"));
    return nullptr;
}

// This and kPayload must stay above kCommands, which copies them: objects in one source file are
// initialised from top to bottom.
const ArgSpec kEvent = commands::text("event");
const ArgSpec kPayload = commands::opt_arg("payload", ArgType::Json);

// Searched from the front by full name, so the order is free, but of two entries with one name the
// second would never run.
const std::array kCommands{
    FrameworkCommand{"event:listen", {kEvent}, 1, listen},
    FrameworkCommand{"event:unlisten", {kEvent}, 1, unlisten},
    FrameworkCommand{"event:emit", {kEvent, kPayload}, 2, emit},
    FrameworkCommand{"window:close", {}, 0, close},
    FrameworkCommand{"window:minimize", {}, 0, minimize},
    FrameworkCommand{"window:toggle_maximize", {}, 0, toggle_maximize},
    FrameworkCommand{"window:start_dragging", {}, 0, start_dragging},
    FrameworkCommand{"window:show", {}, 0, show},
    FrameworkCommand{"window:set_focus", {}, 0, set_focus},
    FrameworkCommand{"window:is_visible", {}, 0, is_visible},
    FrameworkCommand{"window:is_maximized", {}, 0, is_maximized},
    FrameworkCommand{"app:version", {}, 0, version},
    FrameworkCommand{"notification:is_permission_granted", {}, 0, permission_granted},
    FrameworkCommand{"notification:request_permission", {}, 0, request_permission},
    FrameworkCommand{
        "notification:notify", {commands::text("title"), commands::text("body")}, 2, notify},
};

// Cuts by bytes: a name of 200 bytes gives the 13 bytes of the prefix and the first 64 of the
// name, 77 in all.
std::string not_allowed(std::string_view name) {
    std::string text = "not allowed: ";
    text.append(name.substr(0, kMaxEchoedName));
    return text;
}

} // namespace

bool framework_commands_granted(std::string_view window_label) {
    return std::find(kGrantedLabels.begin(), kGrantedLabels.end(), window_label) !=
           kGrantedLabels.end();
}

// Each path through here answers the call exactly once.
void FrameworkCommands::run(commands::Call call) {
    const auto* command =
        std::find_if(kCommands.begin(), kCommands.end(),
                     [&](const FrameworkCommand& c) { return c.name == call.name; });
    Window* window = framework_.find_window(call.window);
    // Unknown command, vanished window and missing grant share one answer, so the page cannot tell
    // them apart. The test must come before the lines below, which dereference both command and
    // window.
    if (command == kCommands.end() || !window || !framework_commands_granted(call.window)) {
        call.reply->reject(not_allowed(call.name));
        return;
    }
    // Arguments that do not fit the entry's specs end the call here, before the body has had any
    // effect.
    auto args = commands::read_arguments(call.name, command->args(), call.payload);
    if (!args) {
        call.reply->reject(args.error());
        return;
    }
    Context ctx{framework_, *window, *args};
    auto result = command->body(ctx);
    if (result)
        call.reply->resolve(*result);
    else
        call.reply->reject(result.error());
}

} // namespace orvan::framework
