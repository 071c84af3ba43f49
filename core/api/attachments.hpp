#pragma once

// Attachments on demand: their content from the blob store, or from the
// account's IMAP server when it is not stored yet; saving it to a file the
// user chose; listing a stored message's attachments again.

#include "api/core.hpp"
#include "api/records.hpp"
#include "common/bytes.hpp"
#include "store/attachments.hpp"
#include "store/messages.hpp"
#include "sync/account_settings.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace orvan::api {

struct SavedAttachmentDto {
    std::string saved_path;
    std::uint64_t size = 0;
    std::string sha256;
};
Json to_json(const SavedAttachmentDto& dto);

// Where a stored message lies on its server: the folder's server name and
// the message's UID under the UIDVALIDITY it was stored with.
struct ServerCopy {
    std::string mailbox;
    std::uint32_t uid = 0;
    std::uint32_t uidvalidity = 0;
};

// The connection-failure texts of the three server tasks.
inline constexpr const char* kDownloadOfflineText = "附件下载需联网（连接失败）：";
inline constexpr const char* kReadOfflineText = "读取附件需联网（连接失败）：";
inline constexpr const char* kSourceOfflineText = "附件信息获取需联网（连接失败）：";

// One IMAP connection from connect to LOGOUT that answers one body section
// of the message: the part `section` (an empty one is the TEXT of a
// single-part message), or with no section the whole message (header and
// text). After SELECT the folder's UIDVALIDITY must still be the one the
// message was stored under: otherwise the UID may name another message, and
// nothing is fetched. The error is the text the command shows behind the
// Protocol prefix.
asio::awaitable<std::expected<Bytes, std::string>>
fetch_server_section(sync::ImapAccountConfig settings, ServerCopy where,
                     std::optional<std::string> section, std::string offline_text);

// download_attachment with a path the caller has already checked (granted by
// a dialog of this process); `save_path_text` is answered as received. The
// error is the command's whole answer text.
asio::awaitable<std::expected<SavedAttachmentDto, std::string>>
download_attachment(std::shared_ptr<AppCore> core, std::int64_t message_id,
                    std::int64_t attachment_id, std::filesystem::path save_path,
                    std::string save_path_text);

// get_attachment_bytes: the content as standard base64, never stored.
asio::awaitable<std::expected<std::string, std::string>>
get_attachment_bytes(std::shared_ptr<AppCore> core, std::int64_t message_id,
                     std::int64_t attachment_id);

// refresh_attachments: the rows, listed again from the server when the
// message has none.
asio::awaitable<std::expected<std::vector<AttachmentDto>, std::string>>
refresh_attachments(std::shared_ptr<AppCore> core, std::int64_t message_id);

} // namespace orvan::api
