/*
 * Implements four small commands and lists them in a constant table that test_command_table()
 * hands out by reference. The handlers are stateless except for one process-wide counter, which
 * test_count raises and counted_calls() reads.
 */
#include "framework/tests/test_commands.hpp"

#include "commands/dispatcher.hpp"

#include <atomic>

namespace orvan::framework::testing {

namespace {

using commands::Args;
using commands::CommandContext;
using commands::CommandResult;

// Nothing here resets it, so a test should compare two readings rather than expect a fixed total.
std::atomic<int> g_counted{0};

CommandResult test_echo(CommandContext&, const Args& args) {
    return api::Json(args.get<api::ArgJson>("value"));
}

CommandResult test_count(CommandContext&, const Args&) {
    return api::Json(++g_counted);
}

CommandResult test_fail(CommandContext&, const Args&) {
    // Mixing Chinese and ASCII lets a caller that compares the text notice damaged UTF-8.
    return std::unexpected(std::string("失败: 测试要求的错误 (on purpose)"));
}

// The coroutine keeps only a reference to args, which must therefore outlive it.
asio::awaitable<CommandResult> test_async_echo(CommandContext&, const Args& args) {
    co_return api::Json(args.get<api::ArgJson>("value"));
}

constexpr std::array kTestCommands{
    commands::sync_command("test_echo", {commands::any_json("value")}, commands::CoreCheck::None,
                           &test_echo),
    commands::sync_command("test_count", {}, commands::CoreCheck::None, &test_count),
    commands::sync_command("test_fail", {}, commands::CoreCheck::None, &test_fail),
    commands::async_command("test_async_echo", {commands::any_json("value")},
                            commands::CoreCheck::None, &test_async_echo),
};
constexpr commands::CommandTable kTestTable{kTestCommands};

} // namespace

const commands::CommandTable& test_command_table() {
    return kTestTable;
}

int counted_calls() {
    return g_counted.load();
}

} // namespace orvan::framework::testing
