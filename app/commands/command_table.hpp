#pragma once

// The commands the pages may call: each once, with its kind, its arguments in
// reading order, the readiness check it makes and its body. A name whose body
// is not built yet is not a command (the caller answers "not found").

#include "api/records.hpp"
#include "commands/args.hpp"

#include <asio/awaitable.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

namespace orvan::commands {

struct CommandContext;

// A command's answer: the JSON value, or the one error text.
using CommandResult = std::expected<api::Json, std::string>;
using SyncBody = CommandResult (*)(CommandContext& ctx, const Args& args);
using AsyncBody = asio::awaitable<CommandResult> (*)(CommandContext& ctx, const Args& args);

enum class CommandKind : std::uint8_t {
    Sync,  // runs to completion on the calling (main) thread
    Async, // moved whole into a detached task on the runtime
};

enum class CoreCheck : std::uint8_t {
    None,     // runs without the core
    Required, // the dispatcher checks for the core after reading the arguments
    InBody,   // the body makes argument checks of its own first, then the core check
    Updater,  // the updater's manifest step refuses before the core is open
};

inline constexpr std::size_t kMaxCommandArgs = 6;
inline constexpr std::size_t kMinCommandNameLength = 8;
inline constexpr std::size_t kMaxCommandNameLength = 22;

struct CommandSpec {
    std::string_view name;
    CommandKind kind = CommandKind::Async;
    std::array<ArgSpec, kMaxCommandArgs> arg_list{};
    std::size_t arg_count = 0;
    CoreCheck core = CoreCheck::None;
    SyncBody sync_body = nullptr;
    AsyncBody async_body = nullptr;

    constexpr std::span<const ArgSpec> args() const { return {arg_list.data(), arg_count}; }
    constexpr bool has_body() const {
        return kind == CommandKind::Sync ? sync_body != nullptr : async_body != nullptr;
    }
};

// A set of commands with its name index: grouped by name length, so a lookup
// compares whole names of one length only and allocates nothing.
class CommandTable {
public:
    static constexpr std::size_t kMaxCommands = 96;

    constexpr explicit CommandTable(std::span<const CommandSpec> commands);

    // The command of exactly this name (no trimming, no case folding), or
    // null. Names outside 8..22 bytes are refused without any comparison.
    const CommandSpec* find(std::string_view name) const;
    std::span<const CommandSpec> commands() const { return commands_; }

private:
    std::span<const CommandSpec> commands_;
    std::array<std::uint8_t, kMaxCommands> by_length_{};
    // by_length_[group_start_[n - 8] .. group_start_[n - 7]) are the names of n bytes.
    std::array<std::uint8_t, kMaxCommandNameLength - kMinCommandNameLength + 2> group_start_{};
};

constexpr CommandTable::CommandTable(std::span<const CommandSpec> commands) : commands_(commands) {
    std::size_t next = 0;
    for (std::size_t n = kMinCommandNameLength; n <= kMaxCommandNameLength; ++n) {
        group_start_[n - kMinCommandNameLength] = static_cast<std::uint8_t>(next);
        for (std::size_t i = 0; i < commands.size(); ++i)
            if (commands[i].name.size() == n)
                by_length_[next++] = static_cast<std::uint8_t>(i);
    }
    group_start_[kMaxCommandNameLength - kMinCommandNameLength + 1] =
        static_cast<std::uint8_t>(next);
}

inline const CommandSpec* CommandTable::find(std::string_view name) const {
    const std::size_t n = name.size();
    if (n < kMinCommandNameLength || n > kMaxCommandNameLength)
        return nullptr;
    const std::size_t group = n - kMinCommandNameLength;
    for (std::size_t k = group_start_[group]; k < group_start_[group + 1]; ++k) {
        const auto& spec = commands_[by_length_[k]];
        if (spec.name == name)
            return &spec;
    }
    return nullptr;
}

// The program's 83 commands.
const CommandTable& command_table();

// Helpers for writing a table row.
constexpr ArgSpec integer(std::string_view key) {
    return {key, ArgType::Integer, false};
}
constexpr ArgSpec opt_integer(std::string_view key) {
    return {key, ArgType::Integer, true};
}
constexpr ArgSpec text(std::string_view key) {
    return {key, ArgType::Text, false};
}
constexpr ArgSpec opt_text(std::string_view key) {
    return {key, ArgType::Text, true};
}
constexpr ArgSpec boolean(std::string_view key) {
    return {key, ArgType::Boolean, false};
}
constexpr ArgSpec float64(std::string_view key) {
    return {key, ArgType::Float, false};
}
constexpr ArgSpec any_json(std::string_view key) {
    return {key, ArgType::Json, false};
}
constexpr ArgSpec arg(std::string_view key, ArgType type) {
    return {key, type, false};
}
constexpr ArgSpec opt_arg(std::string_view key, ArgType type) {
    return {key, type, true};
}

constexpr CommandSpec make_command(std::string_view name, CommandKind kind,
                                   std::initializer_list<ArgSpec> args, CoreCheck core,
                                   SyncBody sync_body, AsyncBody async_body) {
    CommandSpec spec{name, kind, {}, args.size(), core, sync_body, async_body};
    std::size_t i = 0;
    for (const auto& a : args)
        spec.arg_list[i++] = a;
    return spec;
}

constexpr CommandSpec async_command(std::string_view name, std::initializer_list<ArgSpec> args,
                                    CoreCheck core, AsyncBody body) {
    return make_command(name, CommandKind::Async, args, core, nullptr, body);
}

constexpr CommandSpec sync_command(std::string_view name, std::initializer_list<ArgSpec> args,
                                   CoreCheck core, SyncBody body) {
    return make_command(name, CommandKind::Sync, args, core, body, nullptr);
}

} // namespace orvan::commands
