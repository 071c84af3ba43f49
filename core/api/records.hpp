#pragma once

// Records the commands hand back to the pages. Their JSON form is the
// contract with the front end: camelCase keys in a fixed order, every key
// always present, an absent optional written as null.

#include "api/inputs.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvan::store {
struct AttachmentRow;
struct FolderRow;
struct MessageRecord;
struct OutboxItem;
struct PgpKeyRow;
struct ThreadSummary;
enum class FetchState;
} // namespace orvan::store

namespace orvan::api {

// Replies keep the order in which a record puts its keys.
using Json = nlohmann::ordered_json;

struct OutboxItemDto {
    std::int64_t id = 0;
    std::int64_t account_id = 0;
    std::string state{};
    std::int64_t attempts = 0;
    std::optional<std::string> last_error{};
    std::optional<std::int64_t> next_retry_at{};
    std::optional<std::int64_t> scheduled_at{};
    std::optional<std::int64_t> sent_message_id{};
    std::vector<std::string> recipients{};
};

struct PgpKeyDto {
    std::int64_t id = 0;
    std::string email{};
    std::string key_armored{};
    std::string fingerprint{};
    std::string source{};
    std::int64_t created_at = 0;
    std::int64_t updated_at = 0;
    // How the key came: "generated" (the pair was made here), else the
    // source of its public key, "manual" or "autocrypt".
    std::string origin{};
};

struct FolderDto {
    std::int64_t id = 0;
    std::int64_t account_id = 0;
    std::string remote_name{};
    std::string display_name{};
    std::optional<std::string> special_use{};
    std::int64_t uidvalidity = 0;
    std::int64_t last_uid = 0;
    bool is_synced = false;
    std::optional<std::int64_t> parent_id{};
    bool is_protected = false;
};

struct RuleConditionSpec {
    std::string field{};
    std::string op{};
    std::optional<std::string> value{};
};

struct RuleActionSpec {
    std::string kind{};
    std::optional<std::string> param{};
};

struct RuleDto {
    std::int64_t id = 0;
    std::optional<std::int64_t> account_id{};
    std::string name{};
    std::int64_t priority = 0;
    bool enabled = false;
    std::string trigger{};
    std::vector<RuleConditionSpec> conditions{};
    std::vector<RuleActionSpec> actions{};
    bool stop_processing = false;
};

struct AttachmentDto {
    std::int64_t id = 0;
    std::string filename{};
    std::string mime_type{};
    std::int64_t size = 0;
    std::optional<std::string> content_id{};
    bool is_inline = false;
};

struct MessageDto {
    std::int64_t id = 0;
    std::int64_t account_id = 0;
    std::int64_t folder_id = 0;
    std::int64_t uid = 0;
    std::string message_id_header{};
    std::optional<std::string> subject{};
    std::string from_text{};
    std::string recipients{};
    std::string snippet{};
    std::string body_text{};
    std::int64_t flags = 0;
    bool has_attachments = false;
    // "headeronly" or "full".
    std::string fetch_state = "headeronly";
    std::optional<std::int64_t> sent_at{};
    std::int64_t received_at = 0;
    bool orphaned = false;
    std::optional<std::string> safe_html{};
    std::int64_t risk_flags = 0;
    bool is_encrypted = false;
    std::optional<std::string> pgp_signature_state{};
    bool pgp_locked = false;
    std::int64_t total_size = 0;
    std::vector<AttachmentDto> attachments{};
};

struct ThreadSummaryDto {
    std::int64_t thread_id = 0;
    std::int64_t account_id = 0;
    std::int64_t last_message_id = 0;
    std::optional<std::string> subject{};
    std::string from_text{};
    std::string snippet{};
    std::int64_t last_at = 0;
    std::int64_t unread_count = 0;
    std::int64_t message_count = 0;
    bool is_pinned = false;
    bool is_muted = false;
    std::int64_t flags = 0;
    bool has_attachments = false;
    std::int64_t total_size = 0;
};

struct SendResultDto {
    std::int64_t outbox_id = 0;
    std::string state{};
    std::int64_t message_row_id = 0;
    std::string detail{};
};

Json to_json(const OutboxItemDto& dto);
Json to_json(const PgpKeyDto& dto);
Json to_json(const FolderDto& dto);
Json to_json(const RuleConditionSpec& spec);
Json to_json(const RuleActionSpec& spec);
Json to_json(const RuleDto& dto);
Json to_json(const AttachmentDto& dto);
Json to_json(const MessageDto& dto);
Json to_json(const ThreadSummaryDto& dto);
Json to_json(const SendResultDto& dto);
Json to_json(const ImportEmlFileDto& dto);
// Takes the texts over: a file's base64 may be tens of megabytes.
Json to_json(ImportEmlFileDto&& dto);

// A JSON array of records in the order given.
template <class T> Json to_json(const std::vector<T>& records) {
    Json array = Json::array();
    for (const auto& record : records)
        array.push_back(to_json(record));
    return array;
}

// Compact JSON text; invalid UTF-8 in a string is replaced, never refused.
std::string dump_json(const Json& value);

// The page's name of a fetch state: the variant's name in lower case.
std::string fetch_state_name(store::FetchState state);

// Reads a stored recipients text as a JSON array of strings; anything else
// gives an empty list.
std::vector<std::string> parse_recipients_json(std::string_view text);

OutboxItemDto outbox_item_to_dto(const store::OutboxItem& item);
PgpKeyDto pgp_key_to_dto(const store::PgpKeyRow& row);
FolderDto folder_row_to_dto(const store::FolderRow& row);
AttachmentDto attachment_row_to_dto(const store::AttachmentRow& row);
// Every field moved across; the display keys stay empty, and the total size
// is the byte length of the body text.
MessageDto message_record_to_dto(const store::MessageRecord& record);
ThreadSummaryDto thread_summary_to_dto(const store::ThreadSummary& row);

} // namespace orvan::api
