#pragma once

// Accounts: adding, listing, deleting, and the connection settings every
// connection to an account's servers starts from.

#include "api/api_error.hpp"
#include "api/inputs.hpp"
#include "api/records.hpp"
#include "protocol/smtp.hpp"
#include "store/accounts.hpp"
#include "sync/account_settings.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace orvan::api {

class AppCore;

// Checks the settings of a new account and its secret before anything is
// stored; the error is answered bare. The four checks of the enumerations
// come first, in this order: provider, auth type, IMAP and SMTP security.
std::expected<void, std::string> check_account_config(const AccountConfigDto& cfg,
                                                      std::string_view secret);

// The connection security of a stored security setting ("none" is plain).
protocol::Security protocol_security(store::Security security);

// The checks of one host, port or secret that a new account's settings pass;
// the refusal text, or none. A host must be a single-line ASCII name, a port
// 1..65535, a secret free of line breaks and NUL.
std::optional<std::string> check_host_field(std::string_view field,
                                            const std::optional<std::string>& host);
std::optional<std::string> check_port_field(std::string_view field,
                                            const std::optional<std::int64_t>& port);
std::optional<std::string> check_secret_text(std::string_view secret);

// Stores the secret under a fresh "cred:" reference, then the account row and
// its default identity; answers the new account id. `cfg` must have passed
// check_account_config.
asio::awaitable<ApiResult<std::int64_t>> add_account(std::shared_ptr<AppCore> core,
                                                     AccountConfigDto cfg, std::string secret);

struct AccountSummary {
    std::int64_t id = 0;
    std::string email;
    std::optional<std::string> display_name;
    std::optional<std::string> color;
    store::Provider provider = store::Provider::Imap;
    store::AuthType auth_type = store::AuthType::Password;
    bool is_enabled = true;
};

// Every account, enabled or not, in ascending id.
asio::awaitable<ApiResult<std::vector<AccountSummary>>> load_account_list(AppCore& core);
Json account_dto(const AccountSummary& account);

struct DeleteAccountResult {
    std::string mode; // "purged", "soft_deleted" or "not_found"
    std::int64_t blob_files_removed = 0;
};
Json to_json(const DeleteAccountResult& result);

// How long a purge waits for a running synchronisation of the account to
// stop after asking it to.
inline constexpr std::chrono::seconds kPurgeSyncWait{60};
inline constexpr const char* kPurgeSyncBusyText = "账户同步仍未停止，暂不能清除，请稍后再试";

// Soft delete disables the account and keeps everything; purge stops its
// running synchronisation, then removes its rows, its blob files and its
// secret.
asio::awaitable<ApiResult<DeleteAccountResult>> delete_account(std::shared_ptr<AppCore> core,
                                                               std::int64_t account_id, bool purge);

// Built afresh for every connection: the row, the secret and the proxy in
// force are read on each call.
asio::awaitable<ApiResult<sync::ImapAccountConfig>> imap_settings_for_account(AppCore& core,
                                                                              std::int64_t id);
asio::awaitable<ApiResult<protocol::SmtpAccountConfig>> smtp_settings_for_account(AppCore& core,
                                                                                  std::int64_t id);

} // namespace orvan::api
