#pragma once

// Records the pages send as command arguments. Decoding checks only their
// shape and JSON types; the command bodies judge the values.

#include "api/json_read.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvan::api {

struct ComposeDto {
    std::int64_t account_id = 0;
    std::optional<std::int64_t> identity_id{};
    std::vector<std::string> to{};
    std::vector<std::string> cc{};
    std::vector<std::string> bcc{};
    std::optional<std::string> subject{};
    std::string body_text{};
    std::optional<std::int64_t> scheduled_at{};
    bool encrypt = false;
    // The stored message this one answers: its ids go into In-Reply-To and
    // References, so that the answer joins its conversation everywhere.
    std::optional<std::int64_t> in_reply_to{};
};

struct AttachmentIn {
    std::string filename{};
    std::string mime_type{};
    std::string data_b64{};
};

struct RuleConditionDto {
    std::string field{};
    std::string op{};
    std::optional<std::string> value{};
};

struct RuleActionDto {
    std::string kind{};
    std::optional<std::string> param{};
};

struct RuleInputDto {
    std::optional<std::int64_t> account_id{};
    std::string name{};
    std::int64_t priority = 0;
    std::string trigger{};
    std::vector<RuleConditionDto> conditions{};
    std::vector<RuleActionDto> actions{};
    bool stop_processing = false;
};

// One picked file: a result of the pickers and an element of import_emls'
// files argument.
struct ImportEmlFileDto {
    std::string name{};
    std::string raw_b64{};
};

// A new account's settings as the page sends them.
struct AccountConfigDto {
    std::string provider{};
    std::string auth_type{};
    std::string email{};
    std::optional<std::string> display_name{};
    std::optional<std::string> color{};
    std::optional<std::string> imap_host{};
    std::optional<std::int64_t> imap_port{};
    std::optional<std::string> imap_security{};
    std::optional<std::string> smtp_host{};
    std::optional<std::int64_t> smtp_port{};
    std::optional<std::string> smtp_security{};
    std::int64_t sync_window_days = 0;
};

// Unsaved settings a connection test tries.
struct ConnTestInput {
    std::string imap_host{};
    std::int64_t imap_port = 0;
    std::string smtp_host{};
    std::int64_t smtp_port = 0;
    std::string security{};
    std::string email{};
    std::string secret{};
    std::string auth_type{};
};

ReadResult read_into(const ArgJson& value, ComposeDto& out);
ReadResult read_into(const ArgJson& value, AttachmentIn& out);
ReadResult read_into(const ArgJson& value, RuleConditionDto& out);
ReadResult read_into(const ArgJson& value, RuleActionDto& out);
ReadResult read_into(const ArgJson& value, RuleInputDto& out);
ReadResult read_into(const ArgJson& value, ImportEmlFileDto& out);
ReadResult read_into(const ArgJson& value, AccountConfigDto& out);
ReadResult read_into(const ArgJson& value, ConnTestInput& out);

} // namespace orvan::api
