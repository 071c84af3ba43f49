#pragma once

// Every page call enters here: matched by its exact name, its arguments read
// by key and type, run on the calling thread (synchronous commands) or in a
// detached task on the runtime (all others), answered once.

#include "commands/app_state.hpp"
#include "commands/command_table.hpp"
#include "commands/payload.hpp"
#include "commands/reply.hpp"

#include <memory>
#include <string>

namespace orvan::commands {

// One page call as the shell delivers it.
struct Call {
    std::string name;
    Payload payload;
    // Label of the calling window ("main", "unlock", …); empty when none.
    std::string window;
    std::unique_ptr<Reply> reply;
};

// What a body runs with.
struct CommandContext {
    AppState& state;
    const CommandSpec& spec;
    std::string window;
    // Set when the table's readiness check has passed.
    std::shared_ptr<api::AppCore> core;
};

// True when the name is a command with a body: the call has then been taken
// (moved from) and is answered by the command, at once or later. False for
// any other name; the call is left untouched and unanswered.
bool invoke_handler(const CommandTable& table, AppState& state, Call& call);
bool invoke_handler(AppState& state, Call& call);

// "Command {name} not found", with the name as the page sent it.
std::string command_not_found_text(std::string_view name);

// The shell's side of a call: invoke_handler, and the not-found answer when
// it declines.
void dispatch(const CommandTable& table, AppState& state, Call call);
void dispatch(AppState& state, Call call);

} // namespace orvan::commands
