/*
 * Finds an attachment's content, saves it to a file or encodes it, and rebuilds a message's
 * attachment list. Both content commands first load the row with its message, then ask
 * attachment_content, which prefers the stored blob and otherwise opens an IMAP connection of its
 * own. Before connecting, the message is checked for a usable UID and its folder for an unchanged
 * UIDVALIDITY; fetch_server_section compares UIDVALIDITY again with the server's live value.
 * Helpers that already return std::string errors give the finished command text, so their callers
 * pass it on without another prefix.
 */
#include "api/attachments.hpp"

#include "api/accounts.hpp"
#include "api/core_task.hpp"
#include "api/message_steps.hpp"
#include "common/base64.hpp"
#include "common/fs.hpp"
#include "common/hex.hpp"
#include "crypto/random.hpp"
#include "mail/transfer_encoding.hpp"
#include "protocol/imap_session.hpp"
#include "store/folders.hpp"

#include <sodium.h>

#include "common/try.hpp"

#include <cstdio>
#include <limits>

namespace orvan::api {

namespace {

namespace fs = std::filesystem;

struct AttachmentOfMessage {
    store::AttachmentRow attachment;
    store::MessageRecord message;
};

// The attachment row and its message, refused when either is missing or the
// attachment belongs to another message (tested before the message is read).
asio::awaitable<ApiResult<AttachmentOfMessage>>
step_attachment_of_message(AppCore& core, std::int64_t attachment_id, std::int64_t message_id) {
    // Both reads sit in one database step, so the message is the one the row was just checked
    // against.
    auto work = [attachment_id,
                 message_id](store::Database& db) -> store::StoreResult<AttachmentOfMessage> {
        auto row = TRY(store::get_attachment(db, attachment_id));
        if (!row)
            return std::unexpected(
                store::StoreError::not_found("attachment " + std::to_string(attachment_id)));
        if (row->message_id != message_id)
            return std::unexpected(
                store::StoreError::not_found("attachment " + std::to_string(attachment_id) +
                                             " 不属于 message " + std::to_string(message_id)));
        auto message = TRY(require_message_in(db, message_id));
        return AttachmentOfMessage{std::move(*row), std::move(message)};
    };
    co_return co_await run_db_step(core, std::move(work));
}

asio::awaitable<ApiResult<std::optional<store::FolderRow>>> step_folder(AppCore& core,
                                                                        std::int64_t folder_id) {
    auto work = [folder_id](store::Database& db) { return store::get_folder(db, folder_id); };
    co_return co_await run_db_step(core, std::move(work));
}

// IMAP UIDs and UIDVALIDITY values are non-zero 32-bit numbers, while the store keeps 64-bit ones.
// 4294967295 passes; 0 and 4294967296 are refused.
bool fits_u32(std::int64_t v) {
    return v > 0 && v <= std::numeric_limits<std::uint32_t>::max();
}

// Used for the check against the stored folder and for the one after SELECT. The order of the
// arguments matters: first the value the message was stored under, then the current one.
std::string uidvalidity_changed_text(std::int64_t stored, std::int64_t now) {
    return "文件夹 UIDVALIDITY 已变化（邮件记录 " + std::to_string(stored) + "，现为 " +
           std::to_string(now) + "），原 UID 可能已指向另一封邮件，请先同步再取附件";
}

// Where the message lies on the server, once the store still agrees that its
// UID is valid: a message of this device only, one left behind by a
// UIDVALIDITY change, or one whose folder has since changed UIDVALIDITY has
// no server copy to read.
asio::awaitable<ApiResult<ServerCopy>> server_copy_of(AppCore& core,
                                                      const store::MessageRecord& message) {
    auto folder = co_await step_folder(core, message.folder_id);
    if (!folder)
        co_return std::unexpected(folder.error());
    if (!*folder)
        co_return std::unexpected(
            ApiError::not_found("folder " + std::to_string(message.folder_id)));
    const auto& row = **folder;
    // A folder row holding 0 has no value to compare and passes. With a message stored under 7, a
    // folder at 7 or 0 goes on and one at 9 is refused. What passes here is still compared with
    // the server's answer after SELECT.
    if (row.uidvalidity != 0 && row.uidvalidity != message.uidvalidity)
        co_return std::unexpected(
            ApiError::not_found(uidvalidity_changed_text(message.uidvalidity, row.uidvalidity)));
    // The casts lose nothing only because callers run check_server_message first, which refuses
    // values outside 32 bits.
    co_return ServerCopy{row.remote_name, static_cast<std::uint32_t>(message.uid),
                         static_cast<std::uint32_t>(message.uidvalidity)};
}

// Must come before server_copy_of. It needs no database or network, so a message that exists only
// on this device is refused before settings are read.
std::expected<void, std::string> check_server_message(const store::MessageRecord& message) {
    if (!fits_u32(message.uid) || !fits_u32(message.uidvalidity) || message.orphaned)
        return std::unexpected(format_api_error(ApiError::not_found(
            "message " + std::to_string(message.id) + " 无服务端副本，无法从服务器读取附件")));
    return {};
}

// The attachment's content: the stored blob when its file is there (a read
// failure is the answer; the server is not tried), else the part from the
// server with its transfer encoding undone. `fetched` tells which.
asio::awaitable<std::expected<std::string, std::string>>
attachment_content(std::shared_ptr<AppCore> core, const AttachmentOfMessage& found,
                   const char* offline_text, bool& fetched) {
    fetched = false;
    const auto& blob_ref = found.attachment.blob_ref;
    // A reference whose file has gone missing is treated like no reference: the content comes from
    // the server, and download_attachment then writes a new blob and records it.
    if (!blob_ref.empty() && core->blobs()->blob_exists(blob_ref)) {
        auto stored = core->blobs()->read_blob(blob_ref);
        if (!stored)
            co_return std::unexpected(format_api_error(map_store_error(stored.error())));
        co_return std::string(as_text(*stored));
    }
    if (auto checked = check_server_message(found.message); !checked)
        co_return std::unexpected(std::move(checked.error()));
    auto settings = co_await imap_settings_for_account(*core, found.message.account_id);
    if (!settings)
        co_return std::unexpected(format_api_error(settings.error()));
    auto where = co_await server_copy_of(*core, found.message);
    if (!where)
        co_return std::unexpected(format_api_error(where.error()));
    // The task takes its arguments by value, so it owns the settings, the location and the texts
    // while it runs and does not point into this coroutine's frame.
    auto task = fetch_server_section(std::move(*settings), std::move(*where),
                                     found.attachment.part_path, offline_text);
    auto joined = co_await run_core_task(*core, std::move(task));
    // Two results are nested here. The outer error means the task itself did not complete and
    // becomes Config; the inner one is the text from fetch_server_section and becomes Protocol.
    if (!joined)
        co_return std::unexpected(format_api_error(ApiError::config("join: " + joined.error())));
    if (!*joined)
        co_return std::unexpected(format_api_error(ApiError::protocol(joined->error())));
    // Set only after a successful fetch, since download_attachment takes it as the order to store
    // the content.
    fetched = true;
    // download_attachment stores this decoded content, so the blob branch above returns its bytes
    // as they are; decoding there as well would damage them.
    co_return mail::decode_transfer_encoding(found.attachment.cte, as_text(**joined));
}

std::string sha256_hex(std::string_view content) {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(content.data()),
                       content.size());
    return hex_encode(digest);
}

// Written beside the target and renamed over it: the file is the old one
// or the whole new one, and a symbolic link at the path is replaced, not
// followed.
std::expected<void, std::string> save_file(const fs::path& path, std::string_view content) {
    // A bare file name such as "a.pdf" has no parent, so there is no directory to create.
    // Directories that already exist are not an error.
    if (path.has_parent_path()) {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        if (ec)
            return std::unexpected(
                format_api_error(ApiError::store("创建目录失败: " + ec.message())));
    }
    // Eight random bytes give 16 hex digits, so two saves to the same target do not share a
    // temporary file. For "a.pdf" the name is ".a.pdf.", the digits, then ".part", in the target's
    // own directory because a rename cannot cross file systems.
    Bytes nonce(8);
    if (auto filled = crypto::fill_random(nonce); !filled)
        return std::unexpected(format_api_error(map_crypto_error(filled.error())));
    const fs::path tmp =
        path.parent_path() / ("." + path.filename().string() + "." + hex_encode(nonce) + ".part");
    if (auto written = replace_file(path, as_bytes(content), tmp); !written) {
        // A separate error code keeps the cleanup from throwing and leaves the write error as the
        // one reported.
        std::error_code ignored;
        fs::remove(tmp, ignored);
        return std::unexpected(
            format_api_error(ApiError::store("写入文件失败: " + written.error().message())));
    }
    return {};
}

} // namespace

Json to_json(const SavedAttachmentDto& dto) {
    Json out;
    out["savedPath"] = dto.saved_path;
    out["size"] = dto.size;
    out["sha256"] = dto.sha256;
    return out;
}

asio::awaitable<std::expected<Bytes, std::string>>
fetch_server_section(sync::ImapAccountConfig settings, ServerCopy where,
                     std::optional<std::string> section, std::string offline_text) {
    // Only the connection data is copied. The user and the secret stay in settings, which lives in
    // this coroutine's frame until the login has finished.
    protocol::ImapConfig config;
    config.host = settings.host;
    config.port = settings.port;
    config.security = settings.security;
    config.proxy = settings.proxy;
    protocol::ImapSession session(std::move(config));
    // Only a failure to connect carries offline_text. Later errors come from a server that was
    // reached, so they are shown without the hint about being offline.
    auto connected = co_await session.connect();
    if (!connected)
        co_return std::unexpected(offline_text + format_protocol_error(connected.error()));
    // From here a failure ends the connection without LOGOUT.
    auto fail = [&session](const protocol::ProtocolError& error) {
        session.disconnect();
        return std::unexpected(format_protocol_error(error));
    };
    // Default construction holds a value, which would read as success; both branches below
    // overwrite it before it is tested.
    std::expected<protocol::ImapCapabilities, protocol::ProtocolError> logged_in;
    if (settings.oauth)
        logged_in = co_await session.authenticate_xoauth2(settings.user, settings.secret.text());
    else
        logged_in = co_await session.login(settings.user, settings.secret.text());
    if (!logged_in)
        co_return fail(logged_in.error());
    auto selected = co_await session.select_mailbox(where.mailbox);
    if (!selected)
        co_return fail(selected.error());
    // The stored folder row can be older than the server's state, so this comparison has to use
    // the value SELECT has just answered, and has to precede the fetch.
    if (selected->uidvalidity != where.uidvalidity) {
        session.disconnect();
        co_return std::unexpected(
            uidvalidity_changed_text(where.uidvalidity, selected->uidvalidity));
    }
    std::expected<Bytes, protocol::ProtocolError> bytes;
    if (section) {
        bytes = co_await session.fetch_part(where.mailbox, where.uid, *section);
    } else {
        // The whole message: its parts are numbered from its own header,
        // which the TEXT section leaves out.
        auto items = co_await session.fetch_headers(where.mailbox, where.uid, where.uid);
        if (!items)
            co_return fail(items.error());
        Bytes whole;
        // Only the item with the requested UID is used, as a server may also send FETCH data for
        // other messages.
        for (auto& item : *items)
            if (item.uid == where.uid && item.header)
                whole = std::move(*item.header);
        // Without a header the text cannot be split into its parts, so an empty result is an error
        // rather than a message with no attachments.
        if (whole.empty())
            co_return fail(protocol::ProtocolError::protocol("响应未含 BODY[HEADER]"));
        bytes = co_await session.fetch_body_text(where.mailbox, where.uid);
        // The header section ends with its blank line, so header and text join without a
        // separator: 400 bytes of header and 1000 of text give 1400 bytes of source.
        if (bytes)
            bytes->insert(bytes->begin(), whole.begin(), whole.end());
    }
    if (!bytes)
        co_return fail(bytes.error());
    // The result of LOGOUT is not looked at, because the content is already complete.
    co_await session.logout();
    co_return std::move(*bytes);
}

asio::awaitable<std::expected<SavedAttachmentDto, std::string>>
download_attachment(std::shared_ptr<AppCore> core, std::int64_t message_id,
                    std::int64_t attachment_id, fs::path save_path, std::string save_path_text) {
    // The steps get a plain reference to the core; the shared_ptr held in this coroutine's frame
    // keeps it alive while they are suspended.
    auto found = co_await step_attachment_of_message(*core, attachment_id, message_id);
    if (!found)
        co_return std::unexpected(format_api_error(found.error()));
    bool fetched = false;
    auto content = co_await attachment_content(core, *found, kDownloadOfflineText, fetched);
    if (!content)
        co_return std::unexpected(std::move(content.error()));
    // The blob and its reference are written before the user's file. If saving then fails, for
    // instance on a full disk, the next attempt finds the content stored and needs no server.
    if (fetched) {
        auto ref = core->blobs()->write_blob(found->message.account_id, as_bytes(*content));
        if (!ref)
            co_return std::unexpected(format_api_error(map_store_error(ref.error())));
        auto recorded = co_await step_set_attachment_blob_ref(*core, attachment_id, *ref);
        if (!recorded)
            co_return std::unexpected(format_api_error(recorded.error()));
    }
    if (auto saved = save_file(save_path, *content); !saved)
        co_return std::unexpected(std::move(saved.error()));
    // Size and digest are those of the decoded content in memory; the saved file is not read back.
    co_return SavedAttachmentDto{std::move(save_path_text), content->size(), sha256_hex(*content)};
}

asio::awaitable<std::expected<std::string, std::string>>
get_attachment_bytes(std::shared_ptr<AppCore> core, std::int64_t message_id,
                     std::int64_t attachment_id) {
    auto found = co_await step_attachment_of_message(*core, attachment_id, message_id);
    if (!found)
        co_return std::unexpected(format_api_error(found.error()));
    // Filled in by attachment_content but not used here. Until a download stores the blob, another
    // call for the same attachment goes to the server again.
    bool fetched = false;
    auto content = co_await attachment_content(core, *found, kReadOfflineText, fetched);
    if (!content)
        co_return std::unexpected(std::move(content.error()));
    co_return base64_encode(as_bytes(*content));
}

asio::awaitable<std::expected<std::vector<AttachmentDto>, std::string>>
refresh_attachments(std::shared_ptr<AppCore> core, std::int64_t message_id) {
    auto stored = co_await step_get_message_with_attachments(*core, message_id);
    if (!stored)
        co_return std::unexpected(format_api_error(stored.error()));
    std::vector<AttachmentDto> answer;
    // Rows that exist are the answer, without contacting the server, so the list is rebuilt only
    // for a message that has none.
    if (!stored->attachments.empty()) {
        for (const auto& row : stored->attachments)
            answer.push_back(attachment_row_to_dto(row));
        co_return answer;
    }
    const auto& message = stored->message;
    // Stops messages not flagged as having attachments or without a UID. UID 5 under UIDVALIDITY 0
    // passes here and is refused by check_server_message below.
    if (!message.has_attachments || message.uid <= 0)
        co_return std::unexpected(format_api_error(ApiError::not_found(
            "message " + std::to_string(message_id) + " 无附件标记或无服务端 UID，无法补提取")));
    if (auto checked = check_server_message(message); !checked)
        co_return std::unexpected(std::move(checked.error()));
    auto settings = co_await imap_settings_for_account(*core, message.account_id);
    if (!settings)
        co_return std::unexpected(format_api_error(settings.error()));
    auto where = co_await server_copy_of(*core, message);
    if (!where)
        co_return std::unexpected(format_api_error(where.error()));
    auto task = fetch_server_section(std::move(*settings), std::move(*where), std::nullopt,
                                     kSourceOfflineText);
    auto joined = co_await run_core_task(*core, std::move(task));
    if (!joined)
        co_return std::unexpected(format_api_error(ApiError::config("join: " + joined.error())));
    if (!*joined)
        co_return std::unexpected(format_api_error(ApiError::protocol(joined->error())));
    // The text is a view into the bytes held by joined, which therefore has to stay untouched
    // until the parts are listed.
    auto listed = mail::list_attachments(as_text(**joined));
    auto rows = co_await step_replace_attachments(*core, message_id, std::move(listed));
    if (!rows)
        co_return std::unexpected(format_api_error(rows.error()));
    std::fprintf(stderr, "orvan: 存量附件补提取 message %lld → %zu 个附件\n",
                 static_cast<long long>(message_id), rows->size());
    // The answer is built from the rows the store returned, not from the parsed list, so it shows
    // what was saved.
    for (const auto& row : *rows)
        answer.push_back(attachment_row_to_dto(row));
    co_return answer;
}

} // namespace orvan::api
