/*
 * Declares the coroutines behind the unlock window and the texts they answer with. unlock_app
 * opens the store with a password and fills the core slot; hello_unlock only checks presence and
 * goes on to the main window when that slot is already filled, so a password has to have opened
 * the store first.
 */
#pragma once

// The unlock window's commands and the master-password commands.

#include "commands/command_table.hpp"

#include <string_view>

namespace orvan::commands::bodies {

asio::awaitable<CommandResult> unlock_app(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> hello_unlock(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> hello_probe(CommandContext& ctx, const Args& args);

asio::awaitable<CommandResult> master_password_set(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> master_password_change(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> master_password_remove(CommandContext& ctx, const Args& args);
asio::awaitable<CommandResult> master_password_mode(CommandContext& ctx, const Args& args);

} // namespace orvan::commands::bodies

namespace orvan::commands {

inline constexpr std::string_view kUnlockWindowLabel = "unlock";
// The cause of the failure is appended directly, so the trailing space is part of the text.
inline constexpr std::string_view kMainWindowFailedPrefix = "主窗创建失败: ";
inline constexpr std::string_view kHelloNotVerifiedText = "Windows Hello 验证未通过";
// Answered when presence was confirmed but the core slot is still empty.
inline constexpr std::string_view kHelloNeedsPasswordText =
    "Hello 验证已通过；当前为便携主密码模式，首次解锁仍需输入主密码（数据密钥不由生物特征替代）";
inline constexpr std::string_view kHelloTaskFailedPrefix = "Hello 任务失败: ";
inline constexpr std::string_view kHelloProbeFailedPrefix = "Hello 探测任务失败: ";

} // namespace orvan::commands
