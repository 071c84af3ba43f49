#pragma once

#include "store/database.hpp"
#include "store/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::store {

enum class Provider { Imap, Pop3, Gmail, Jmap };
enum class AuthType { Password, AppPassword, OAuth2 };
enum class Security { Tls, StartTls, Plain };

// Stored texts are compared exactly; an unknown provider reads as Imap, an
// unknown auth type as Password and an unknown security as absent.
std::string_view to_text(Provider value);
std::string_view to_text(AuthType value);
std::string_view to_text(Security value);
Provider provider_from_text(std::string_view text);
AuthType auth_type_from_text(std::string_view text);
std::optional<Security> security_from_text(std::string_view text);

struct AccountRow {
    std::int64_t id = 0;
    std::string uuid;
    Provider provider = Provider::Imap;
    AuthType auth_type = AuthType::Password;
    std::string email;
    std::optional<std::string> display_name;
    std::optional<std::string> color;
    std::optional<std::string> oauth_provider;
    std::optional<std::string> oauth_subject;
    std::optional<std::string> imap_host;
    std::optional<std::int64_t> imap_port;
    std::optional<Security> imap_security;
    std::optional<std::string> smtp_host;
    std::optional<std::int64_t> smtp_port;
    std::optional<Security> smtp_security;
    std::string cred_ref;
    std::int64_t sync_window_days = 90;
    bool is_enabled = true;
    std::optional<std::int64_t> last_sync_at;
    std::string extra = "{}";
};

struct NewAccount {
    std::string uuid;
    Provider provider = Provider::Imap;
    AuthType auth_type = AuthType::Password;
    std::string email;
    std::optional<std::string> display_name;
    std::optional<std::string> color;
    std::optional<std::string> oauth_provider;
    std::optional<std::string> oauth_subject;
    std::optional<std::string> imap_host;
    std::optional<std::int64_t> imap_port;
    std::optional<Security> imap_security;
    std::optional<std::string> smtp_host;
    std::optional<std::int64_t> smtp_port;
    std::optional<Security> smtp_security;
    std::string cred_ref;
    std::int64_t sync_window_days = 90;
    std::optional<std::int64_t> last_sync_at;
};

struct IdentityRow {
    std::int64_t id = 0;
    std::int64_t account_id = 0;
    std::string email;
    std::optional<std::string> display_name;
    std::optional<std::string> reply_to;
    std::optional<std::string> signature_html;
    std::optional<std::string> signature_text;
    bool is_default = false;
};

StoreResult<std::optional<AccountRow>> get_account(Database& db, std::int64_t id);
// Every account by ascending id, disabled ones included.
StoreResult<std::vector<AccountRow>> load_all_accounts(Database& db);
// A new account is enabled and starts with extra = "{}"; answers its id.
StoreResult<std::int64_t> insert_account(Database& db, const NewAccount& account);
// Every identity inserted here is a default identity.
StoreResult<std::int64_t> insert_identity(Database& db, std::int64_t account_id,
                                          const std::string& email,
                                          const std::optional<std::string>& display_name);
// The account an identity belongs to; absent when there is no such identity.
StoreResult<std::optional<std::int64_t>> get_identity_account(Database& db,
                                                              std::int64_t identity_id);
// The lowest default identity, else the lowest identity, else none.
StoreResult<std::optional<IdentityRow>> get_default_identity(Database& db, std::int64_t account_id);
// Disables the account and records "deleted_at" in its extra object; its
// rows stay. NotFound "account {id}" when there is no such account.
StoreResult<bool> soft_delete_account(Database& db, std::int64_t account_id);
StoreResult<std::int64_t> set_account_last_sync_at(Database& db, std::int64_t account_id,
                                                   std::int64_t at_ms);
// Removes the account and every row stored for it in one transaction and
// answers the blob references those rows named (duplicates kept), so the
// caller can delete the files afterwards.
StoreResult<std::vector<std::string>> purge_account(Database& db, std::int64_t account_id);

} // namespace orvan::store
