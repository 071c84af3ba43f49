#include "api/eml_import.hpp"

#include "common/base64.hpp"
#include "common/try.hpp"
#include "mail/message_reader.hpp"
#include "mail/pgp_mail.hpp"
#include "store/attachments.hpp"
#include "store/eml_import.hpp"
#include "store/folder_delete.hpp"
#include "store/folders.hpp"
#include "store/messages.hpp"

#include <optional>
#include <utility>

namespace orvan::api {

namespace {

// The decoded size of a strict base64 text, from its length alone.
std::size_t decoded_size(std::string_view text) {
    std::size_t size = text.size() / 4 * 3;
    if (text.ends_with("=="))
        size -= 2;
    else if (text.ends_with("="))
        size -= 1;
    return size;
}

// What one file leaves in the blob store before its row is written.
struct PreparedEml {
    std::optional<std::string> html_ref;
    std::optional<std::string> raw_ref; // of an encrypted message: only it opens
    std::vector<mail::AttachmentInfo> attachments;
    std::vector<std::string> attachment_refs; // one per attachment, same order
    std::vector<std::string> written;         // every reference written
    bool complete = false;                    // false when a write failed
};

// A message starts with a header section: at least one field, no NUL in it.
bool looks_like_message(std::string_view raw) {
    auto lines = mail::header_section_lines(raw);
    if (lines.empty())
        return false;
    for (const auto& line : lines)
        if (line.find('\0') != std::string::npos)
            return false;
    return true;
}

// Writes the HTML body and each attachment's content as blobs, one
// attachment in memory at a time. Runs on the blocking pool, without the
// database lock.
PreparedEml prepare_eml(const store::BlobStore& blobs, std::int64_t account_id,
                        std::string_view raw) {
    PreparedEml out;
    bool failed = false;
    auto keep = [&](ByteView content) -> std::optional<std::string> {
        auto ref = blobs.write_blob(account_id, content);
        if (!ref) {
            failed = true;
            return std::nullopt;
        }
        out.written.push_back(*ref);
        return std::move(*ref);
    };
    // The attachments as a synchronised message lists them, each written
    // out as soon as it is read.
    mail::AttachmentVisitor visit = [&](const mail::AttachmentInfo& info, std::string bytes) {
        if (failed)
            return;
        auto ref = keep(as_bytes(bytes));
        if (!ref)
            return;
        out.attachments.push_back(info);
        out.attachment_refs.push_back(std::move(*ref));
    };
    mail::MessageContent content = mail::read_message_with_content(raw, &visit);
    if (!failed && content.html)
        out.html_ref = keep(as_bytes(*content.html));
    if (!failed && mail::is_openpgp_message(raw, content.text))
        out.raw_ref = keep(as_bytes(raw));
    out.complete = !failed;
    return out;
}

// The message row, its HTML body and its attachment rows, all or nothing.
store::StoreResult<void> store_eml(store::Database& db, std::int64_t account_id,
                                   std::int64_t folder_id, std::string_view raw,
                                   const PreparedEml& prepared) {
    auto tx = TRY(store::Transaction::begin(db));
    auto id = TRY(store::import_eml_message(db, account_id, folder_id, raw));
    if (prepared.html_ref)
        TRY(store::set_message_body_html_ref(db, id, *prepared.html_ref));
    if (prepared.raw_ref)
        TRY(store::set_message_raw_ref(db, id, *prepared.raw_ref));
    if (!prepared.attachments.empty()) {
        TRY(store::replace_attachments(db, id, prepared.attachments));
        auto rows = TRY(store::list_attachments_of_message(db, id));
        for (std::size_t i = 0; i < rows.size() && i < prepared.attachment_refs.size(); ++i)
            TRY(store::set_attachment_blob_ref(db, rows[i].id, prepared.attachment_refs[i]));
        TRY(store::set_message_has_attachments(db, id));
    }
    TRY(tx.commit());
    return {};
}

// The account's inbox, else its first folder.
asio::awaitable<ApiResult<std::int64_t>> target_folder(AppCore& core, std::int64_t account_id) {
    auto work = [account_id](store::Database& db) {
        return store::list_folders_for_account(db, account_id);
    };
    auto folders = co_await run_db_step(core, std::move(work));
    if (!folders)
        co_return std::unexpected(std::move(folders).error());
    if (folders->empty())
        co_return std::unexpected(ApiError::config("账号无文件夹（先同步一次）"));
    for (const auto& folder : *folders)
        if (folder.special_use == store::SpecialUse::Inbox)
            co_return folder.id;
    co_return folders->front().id;
}

// Imports one file; false when it left nothing stored.
asio::awaitable<bool> import_one(AppCore& core, std::int64_t account_id, std::int64_t folder_id,
                                 const std::string& b64) {
    auto decoded = base64_decode(b64);
    if (!decoded)
        co_return false;
    std::string raw(mail::without_mbox_from_line(as_text(*decoded)));
    decoded = {};
    if (!looks_like_message(raw))
        co_return false;

    auto blobs = core.blobs();
    auto prepare = [&blobs, account_id, &raw]() { return prepare_eml(*blobs, account_id, raw); };
    std::optional<PreparedEml> prepared;
    try {
        prepared = co_await run_blocking(core.runtime().blocking_pool(), std::move(prepare));
    } catch (...) {
        co_return false;
    }
    if (prepared->complete) {
        auto store = [account_id, folder_id, &raw, &prepared](store::Database& db) {
            return store_eml(db, account_id, folder_id, raw, *prepared);
        };
        if (co_await run_db_step(core, std::move(store)))
            co_return true;
    }
    // Nothing of the file stays; files shared by content with other rows do.
    auto tidy = [written = std::move(prepared->written),
                 blobs](store::Database& db) -> store::StoreResult<void> {
        for (const auto& ref : written)
            (void)store::delete_blob_if_unused(db, *blobs, ref);
        return {};
    };
    (void)co_await run_db_step(core, std::move(tidy));
    co_return false;
}

} // namespace

Json to_json(const ImportEmlResultDto& dto) {
    return Json{{"imported", dto.imported}, {"failed", dto.failed}};
}

std::expected<void, std::string> check_eml_files(const std::vector<ImportEmlFileDto>& files,
                                                 std::size_t max_bytes) {
    for (const auto& file : files) {
        if (decoded_size(file.raw_b64) > max_bytes)
            return std::unexpected("文件过大（" + file.name + "）: 超过 " +
                                   std::to_string(max_bytes >> 20) + " MiB 上限");
        // Decoded and dropped: only one file's bytes are held at a time.
        auto decoded = base64_decode(file.raw_b64);
        if (!decoded)
            return std::unexpected("base64 解码失败（" + file.name +
                                   "）: " + std::string(base64_error_text(decoded.error())));
    }
    return {};
}

asio::awaitable<ApiResult<ImportEmlResultDto>>
import_emls(AppCore& core, std::int64_t account_id, const std::vector<ImportEmlFileDto>& files) {
    auto folder = co_await target_folder(core, account_id);
    if (!folder)
        co_return std::unexpected(std::move(folder).error());
    ImportEmlResultDto result;
    for (const auto& file : files) {
        if (co_await import_one(core, account_id, *folder, file.raw_b64))
            ++result.imported;
        else
            result.failed.push_back(file.name);
    }
    co_return result;
}

} // namespace orvan::api
