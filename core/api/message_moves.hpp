#pragma once

// Moving and copying a stored message to another folder of its account, and
// changing its flags, in step with the IMAP server.
//
// A row never gets a UID the server did not give: a moved or copied row takes
// the UID the server reports (COPYUID, or the message found by its
// Message-ID in the target), and otherwise has none until the target's next
// synchronisation places it; server operations on such a row wait for that.

#include "api/core.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace orvan::api {

// The flag bits a message may carry: seen, answered, flagged, deleted,
// draft, forwarded.
inline constexpr std::int64_t kKnownMessageFlags = 0x3F;

inline constexpr const char* kCrossAccountText = "目标文件夹跨账号";
inline constexpr const char* kSameFolderText = "目标文件夹与邮件当前所在文件夹相同";
inline constexpr const char* kOAuthRemoteText = "OAuth 账户远端操作暂未支持（本轮）";
inline constexpr const char* kUnplacedText = "邮件尚未在服务器上定位（等待下次同步后再移动或复制）";

// Replaces the message's flags and queues the change for the server. Flags
// outside the six known bits are refused (Config) and nothing changes.
asio::awaitable<ApiResult<void>> set_message_flags(std::shared_ptr<AppCore> core,
                                                   std::int64_t message_id, std::int64_t flags);

// Into a folder the server does not know yet: the row moves at once (without
// a UID there) and the move is queued for the next synchronisation. Into a
// synchronised folder: the server moves it first (UID MOVE, or COPY and the
// removal of that one message), then the row follows with the UID the
// server reports. Usable by the rule engine as it is.
asio::awaitable<ApiResult<void>>
move_message(std::shared_ptr<AppCore> core, std::int64_t message_id, std::int64_t target_folder_id);

// The same for a copy: a new row in the target, the source row unchanged.
asio::awaitable<ApiResult<void>>
copy_message(std::shared_ptr<AppCore> core, std::int64_t message_id, std::int64_t target_folder_id);

} // namespace orvan::api
