/*
 * Validates account settings, stores and deletes accounts together with their secrets, and turns
 * stored rows into the settings an IMAP or SMTP connection starts from. A new account passes
 * check_account_config first; add_account then writes the secret, the row and the identity in that
 * order, the row holding the reference under which the secret is kept. For a connection,
 * settings_for reads the row, secret and proxy into one ServerSettings, which is then moved into
 * the record of the wanted protocol. Deletion either updates the row alone or waits for the
 * account's synchronisation to end and then removes rows, blobs, cached images and secret.
 * Database work goes through run_db_step, and each failed step ends its coroutine with an error.
 */
#include "api/accounts.hpp"
#include "api/images.hpp"

#include "api/core.hpp"
#include "api/proxy.hpp"
#include "common/text.hpp"
#include "common/ulid.hpp"
#include "crypto/credential_store.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <array>
#include <set>

namespace orvan::api {

namespace {

constexpr std::size_t kMaxEmailBytes = 254;
constexpr std::size_t kMaxHostBytes = 253;
// The limits count bytes, not characters: with three-byte UTF-8 characters, 512 bytes hold 170 of
// them.
constexpr std::size_t kMaxDisplayNameBytes = 512;
constexpr std::size_t kMaxColorBytes = 64;
constexpr std::size_t kMaxSecretBytes = 16384;
// Inclusive upper bound; 0 is accepted as well, and only negative values fall below the range.
constexpr std::int64_t kMaxSyncWindowDays = 36500;

bool is_one_of(std::string_view text, std::initializer_list<std::string_view> allowed) {
    for (auto a : allowed)
        if (text == a)
            return true;
    return false;
}

// The bytes are read as unsigned char because a plain char may be signed: the bytes of a UTF-8
// character would then be negative, compare below 0x20 and make every non-ASCII name look like a
// control character. Tab counts as a control character too.
bool has_control(std::string_view text) {
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7F)
            return true;
    return false;
}

// A field that is given must be a usable, single-line text: headers, server
// commands and the database never see a line break or a NUL from here.
std::optional<std::string> check_text(std::string_view field, std::string_view value,
                                      std::size_t max_bytes) {
    // The first failing check decides the text, so an overlong value with a line break in it is
    // reported as too long. Emptiness is refused here; fields that may stay blank go through
    // optional_text or check_host instead.
    if (value.empty())
        return std::string(field) + " 为空";
    if (value.size() > max_bytes)
        return std::string(field) + " 过长（最多 " + std::to_string(max_bytes) + " 字节）";
    if (has_control(value))
        return std::string(field) + " 含控制字符（如换行或 NUL）";
    return std::nullopt;
}

// An optional field left blank in the form is stored as given; a text in
// it must pass the checks of any other text.
std::optional<std::string> optional_text(std::string_view field,
                                         const std::optional<std::string>& value,
                                         std::size_t max_bytes) {
    if (!value || value->empty())
        return std::nullopt;
    return check_text(field, *value, max_bytes);
}

std::optional<std::string> check_host(std::string_view field,
                                      const std::optional<std::string>& host) {
    // A blank form field is stored as given, like an absent one.
    if (!host || host->empty())
        return std::nullopt;
    if (auto bad = check_text(field, *host, kMaxHostBytes))
        return bad;
    // Unsigned again, so that the comparison with 0x80 can succeed. For example, "bücher.example"
    // is refused at its first UTF-8 byte of ü, 0xC3, while "xn--bcher-kva.example" passes.
    for (unsigned char c : *host)
        if (c >= 0x80 || c == ' ')
            return std::string(field) + " 须为 ASCII 主机名（国际化域名请填写 xn-- 形式）";
    return std::nullopt;
}

// Shared by the check of new settings and the check of a stored row, so both refuse in the same
// words, for example "smtp_port 越界（1~65535）: 70000".
std::string port_range_text(std::string_view field, std::int64_t port) {
    return std::string(field) + " 越界（1~65535）: " + std::to_string(port);
}

std::optional<std::string> check_port(std::string_view field,
                                      const std::optional<std::int64_t>& port) {
    // The value is still 64 bits wide here, so 65536 is seen as it was given and not as a wrapped
    // 0. An absent port passes.
    if (port && (*port < 1 || *port > 65535))
        return port_range_text(field, *port);
    return std::nullopt;
}

store::Provider provider_of(std::string_view text) {
    return store::provider_from_text(text);
}

// Keeps "no setting" apart from the setting "none": an absent text stays absent and is never
// turned into a security value.
std::optional<store::Security> security_of(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    return store::security_from_text(*text);
}

// The fields both settings records share.
struct ServerSettings {
    std::string host;
    std::uint16_t port = 0;
    protocol::Security security = protocol::Security::Tls;
    std::string user;
    // Moved from step to step on its way into the connection record, so a ServerSettings is used
    // up by the one conversion that follows it.
    SecretBytes secret;
    bool oauth = false;
    std::optional<protocol::ProxyEndpoint> proxy;
};

struct ServerFields {
    const char* name; // "imap" or "smtp"
    // The complete refusal text for an OAuth account whose stored security is plain.
    const char* oauth_plain_text;
};

// Declared ahead because settings_for uses it; it is defined further down, outside any coroutine.
ServerSettings server_settings(const store::AccountRow& account, bool imap, SecretBytes secret,
                               std::optional<protocol::ProxyEndpoint> proxy);

// Works for both protocols, with `imap` choosing the columns and the texts. The checks run from
// cheap to costly: the row must be complete and allowed before the credential store is asked, so
// an incomplete account is reported without its secret being read.
asio::awaitable<ApiResult<ServerSettings>> settings_for(AppCore& core, std::int64_t id, bool imap) {
    const ServerFields fields =
        imap ? ServerFields{"imap", "OAuth 账户禁止明文 IMAP（D-16/07 §8.3）"}
             : ServerFields{"smtp", "OAuth 账户禁止明文 SMTP（D-16/07 §5/§8.3）"};
    auto row = co_await run_db_step(
        core, [id](store::Database& db) { return store::get_account(db, id); });
    if (!row)
        co_return std::unexpected(row.error());
    if (!*row)
        co_return std::unexpected(ApiError::not_found("账户 " + std::to_string(id)));
    // A reference into `row`, which lives in the coroutine frame and therefore stays valid across
    // the awaits below; `row` must not be moved from or reassigned before the final return.
    const auto& account = **row;
    const auto& host = imap ? account.imap_host : account.smtp_host;
    const auto& port = imap ? account.imap_port : account.smtp_port;
    const auto& security = imap ? account.imap_security : account.smtp_security;
    // Completed by the name of the missing column, for example "账户缺 imap_port".
    const std::string prefix = std::string("账户缺 ") + fields.name;
    if (!host)
        co_return std::unexpected(ApiError::config(prefix + "_host"));
    if (!port)
        co_return std::unexpected(ApiError::config(prefix + "_port"));
    // A stored port outside the range would otherwise wrap to another port
    // on another service.
    if (*port < 1 || *port > 65535)
        co_return std::unexpected(
            ApiError::config(port_range_text(std::string(fields.name) + "_port", *port)));
    if (!security)
        co_return std::unexpected(ApiError::config(prefix + "_security"));
    // An OAuth account must not reach its server over an unencrypted connection, so the refusal
    // comes before the secret is loaded.
    const bool oauth = account.auth_type == store::AuthType::OAuth2;
    if (oauth && *security == store::Security::Plain)
        co_return std::unexpected(ApiError::config(fields.oauth_plain_text));

    // The handle is held in a local for the whole of the awaited call. The local shares its name
    // with the namespace, yet `store::` still finds the namespace, because a lookup before `::`
    // ignores variables.
    auto store = core.current_credential_store();
    auto secret = co_await store->get(account.cred_ref);
    if (!secret)
        co_return std::unexpected(map_crypto_error(secret.error()));
    if (!is_valid_utf8(secret->text()))
        co_return std::unexpected(ApiError::crypto("凭据非 UTF-8"));

    // Two layers: the outer result says whether a proxy could be determined, the inner optional is
    // the endpoint itself and is passed on as it is, empty or not.
    auto proxy = effective_proxy_for_host(core, *host);
    if (!proxy)
        co_return std::unexpected(ApiError::config(std::move(proxy.error())));

    co_return server_settings(account, imap, std::move(*secret), std::move(*proxy));
}

// Built outside the coroutines: g++ 12 destroys aggregate temporaries made
// inside a coroutine frame twice.
store::NewAccount new_account(const AccountConfigDto& cfg, const std::string& ulid) {
    // The uuid and the credential reference come from the same ulid, so cred_ref equals "cred:"
    // followed by the row's uuid. The texts are converted without a check of their own, which is
    // why the settings must have been validated beforehand.
    return store::NewAccount{
        .uuid = ulid,
        .provider = provider_of(cfg.provider),
        .auth_type = store::auth_type_from_text(cfg.auth_type),
        .email = cfg.email,
        .display_name = cfg.display_name,
        .color = cfg.color,
        .oauth_provider = std::nullopt,
        .oauth_subject = std::nullopt,
        .imap_host = cfg.imap_host,
        .imap_port = cfg.imap_port,
        .imap_security = security_of(cfg.imap_security),
        .smtp_host = cfg.smtp_host,
        .smtp_port = cfg.smtp_port,
        .smtp_security = security_of(cfg.smtp_security),
        .cred_ref = "cred:" + ulid,
        .sync_window_days = cfg.sync_window_days,
        .last_sync_at = std::nullopt,
    };
}

// Empties `settings`: host, proxy, user and secret are moved out, so the caller must not use it
// again. As a plain function it also keeps the aggregate out of the coroutine frame.
sync::ImapAccountConfig imap_config(ServerSettings& settings) {
    return sync::ImapAccountConfig{
        .host = std::move(settings.host),
        .port = settings.port,
        .security = settings.security,
        .proxy = std::move(settings.proxy),
        .user = std::move(settings.user),
        .secret = std::move(settings.secret),
        .oauth = settings.oauth,
    };
}

// Takes `settings` apart in the same way as imap_config.
protocol::SmtpAccountConfig smtp_config(ServerSettings& settings) {
    return protocol::SmtpAccountConfig{
        .host = std::move(settings.host),
        .port = settings.port,
        .security = settings.security,
        .proxy = std::move(settings.proxy),
        .username = std::move(settings.user),
        .secret = std::move(settings.secret),
        .connect_timeout = std::nullopt,
    };
}

ServerSettings server_settings(const store::AccountRow& account, bool imap, SecretBytes secret,
                               std::optional<protocol::ProxyEndpoint> proxy) {
    // Host, port and security are dereferenced without a test, and the port is narrowed to 16
    // bits. The caller must have made sure that all three are present and that the port is in
    // 1..65535; a stored 66529 would otherwise become 66529 - 65536 = 993.
    const auto& host = imap ? account.imap_host : account.smtp_host;
    const auto& port = imap ? account.imap_port : account.smtp_port;
    const auto& security = imap ? account.imap_security : account.smtp_security;
    return ServerSettings{
        .host = *host,
        .port = static_cast<std::uint16_t>(*port),
        .security = protocol_security(*security),
        .user = account.email,
        .secret = std::move(secret),
        .oauth = account.auth_type == store::AuthType::OAuth2,
        .proxy = std::move(proxy),
    };
}

// A plain function for the same reason as new_account: delete_account is a coroutine and should
// not build the aggregate itself.
DeleteAccountResult delete_result(const char* mode, std::int64_t removed) {
    return DeleteAccountResult{mode, removed};
}

} // namespace

std::expected<void, std::string> check_account_config(const AccountConfigDto& cfg,
                                                      std::string_view secret) {
    if (!is_one_of(cfg.provider, {"imap", "pop3", "gmail", "jmap"}))
        return std::unexpected("provider 非法: " + cfg.provider);
    if (!is_one_of(cfg.auth_type, {"password", "app_password", "oauth2"}))
        return std::unexpected("auth_type 非法: " + cfg.auth_type);
    // Unlike host and port, the security of both servers must be given: an absent value is refused
    // just like an unknown one.
    if (!cfg.imap_security || !is_one_of(*cfg.imap_security, {"tls", "starttls", "none"}))
        return std::unexpected(std::string("imap_security 非法"));
    if (!cfg.smtp_security || !is_one_of(*cfg.smtp_security, {"tls", "starttls", "none"}))
        return std::unexpected(std::string("smtp_security 非法"));

    // Every check here runs, and the loop below reports the first problem in array order. The
    // seven entries fill slots 0 to 6, while 7 and 8 start empty and are set afterwards. With
    // smtp_port 70000 and a line break in the secret, slot 6 wins and the port is reported. A
    // further check needs a larger array and an index of its own.
    std::array<std::optional<std::string>, 9> problems{
        check_text("email", cfg.email, kMaxEmailBytes),
        optional_text("display_name", cfg.display_name, kMaxDisplayNameBytes),
        optional_text("color", cfg.color, kMaxColorBytes),
        check_host("imap_host", cfg.imap_host),
        check_port("imap_port", cfg.imap_port),
        check_host("smtp_host", cfg.smtp_host),
        check_port("smtp_port", cfg.smtp_port),
    };
    if (cfg.sync_window_days < 0 || cfg.sync_window_days > kMaxSyncWindowDays)
        problems[7] = "sync_window_days 越界（0~" + std::to_string(kMaxSyncWindowDays) +
                      "）: " + std::to_string(cfg.sync_window_days);
    problems[8] = check_secret_text(secret);
    for (auto& problem : problems)
        if (problem)
            return std::unexpected(std::move(*problem));
    return {};
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when store::Security grows. Plain leaves the switch and gets None.
protocol::Security protocol_security(store::Security security) {
    switch (security) {
    case store::Security::Tls:
        return protocol::Security::Tls;
    case store::Security::StartTls:
        return protocol::Security::Starttls;
    case store::Security::Plain:
        break;
    }
    return protocol::Security::None;
}

// Gives callers outside this file the same check that new accounts pass; check_host itself is
// local to this file.
std::optional<std::string> check_host_field(std::string_view field,
                                            const std::optional<std::string>& host) {
    return check_host(field, host);
}

std::optional<std::string> check_port_field(std::string_view field,
                                            const std::optional<std::int64_t>& port) {
    return check_port(field, port);
}

std::optional<std::string> check_secret_text(std::string_view secret) {
    // An empty secret is allowed (servers without a password); a line break
    // or NUL would end a LOGIN or AUTH PLAIN line early.
    if (secret.size() > kMaxSecretBytes)
        return "secret 过长（最多 " + std::to_string(kMaxSecretBytes) + " 字节）";
    // The length 3 is needed: built from the literal alone, the view would end before the NUL, and
    // a NUL in the secret would go unnoticed.
    if (secret.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return std::string("secret 含换行或 NUL");
    return std::nullopt;
}

asio::awaitable<ApiResult<std::int64_t>> add_account(std::shared_ptr<AppCore> core,
                                                     AccountConfigDto cfg, std::string secret) {
    SecretBytes secret_bytes = SecretBytes::from_text(secret);
    // Must come after the conversion above. The plain characters are overwritten at once, so this
    // parameter does not keep them through the awaits that follow.
    secure_zero(secret.data(), secret.size());
    auto ulid = new_ulid();
    if (!ulid)
        co_return std::unexpected(ApiError::crypto("random: " + ulid.error().text()));
    const store::NewAccount account = new_account(cfg, *ulid);

    // The secret and its account row are written under one use of the
    // keystore: a change of credential mode carries secrets over by the
    // account rows, so it must find both or neither.
    auto keystore = co_await core->use_keystore();
    // The secret goes first: if it cannot be stored, no row is written that refers to it.
    auto put = co_await keystore.store().put(account.cred_ref, std::move(secret_bytes));
    if (!put)
        co_return std::unexpected(map_crypto_error(put.error()));

    // Named, not temporaries of the co_await: g++ 12 destroys a temporary
    // callable with non-trivial captures twice there.
    auto insert_row = [account](store::Database& db) { return store::insert_account(db, account); };
    auto id = co_await run_db_step(*core, std::move(insert_row));
    if (!id)
        co_return std::unexpected(id.error());
    // Runs after the row insert because it needs the new id. The identity starts with the
    // account's own email and display name.
    auto insert_identity = [id = *id, email = cfg.email,
                            name = cfg.display_name](store::Database& db) {
        return store::insert_identity(db, id, email, name);
    };
    auto identity = co_await run_db_step(*core, std::move(insert_identity));
    if (!identity)
        co_return std::unexpected(identity.error());
    co_return *id;
}

asio::awaitable<ApiResult<std::vector<AccountSummary>>> load_account_list(AppCore& core) {
    auto rows = co_await run_db_step(
        core, [](store::Database& db) { return store::load_all_accounts(db); });
    if (!rows)
        co_return std::unexpected(rows.error());
    std::vector<AccountSummary> out;
    out.reserve(rows->size());
    // The loop variable is a non-const reference so that the moves really take the strings out of
    // the rows, which are not used afterwards.
    for (auto& row : *rows)
        out.push_back(AccountSummary{row.id, std::move(row.email), std::move(row.display_name),
                                     std::move(row.color), row.provider, row.auth_type,
                                     row.is_enabled});
    co_return out;
}

Json account_dto(const AccountSummary& account) {
    // An absent value becomes JSON null, while a blank one stays an empty string, so a reader can
    // tell the two apart.
    auto optional = [](const std::optional<std::string>& v) {
        return v ? Json(*v) : Json(nullptr);
    };
    Json out;
    out["id"] = account.id;
    out["email"] = account.email;
    out["displayName"] = optional(account.display_name);
    out["color"] = optional(account.color);
    out["provider"] = store::to_text(account.provider);
    out["authType"] = store::to_text(account.auth_type);
    out["isEnabled"] = account.is_enabled;
    return out;
}

Json to_json(const DeleteAccountResult& result) {
    Json out;
    out["mode"] = result.mode;
    out["blobFilesRemoved"] = result.blob_files_removed;
    return out;
}

// The two modes treat an unknown id differently: a soft delete answers "not_found" as a normal
// result, a purge returns a not-found error.
asio::awaitable<ApiResult<DeleteAccountResult>>
delete_account(std::shared_ptr<AppCore> core, std::int64_t account_id, bool purge) {
    if (!purge) {
        // An id that names no account is an answer, not an error.
        auto found = co_await run_db_step(
            *core, [account_id](store::Database& db) -> store::StoreResult<bool> {
                auto account = store::get_account(db, account_id);
                if (!account)
                    return std::unexpected(account.error());
                if (!*account)
                    return false;
                // Lookup and update share one database step. The bool passes through to the
                // answer, so false from here also reads as "not_found".
                return store::soft_delete_account(db, account_id);
            });
        if (!found)
            co_return std::unexpected(found.error());
        co_return delete_result(*found ? "soft_deleted" : "not_found", 0);
    }

    // Read before anything is removed: the purge deletes the row, but its cred_ref is still needed
    // at the end to remove the secret.
    auto row = co_await run_db_step(
        *core, [account_id](store::Database& db) { return store::get_account(db, account_id); });
    if (!row)
        co_return std::unexpected(row.error());
    if (!*row)
        co_return std::unexpected(ApiError::not_found("账户 " + std::to_string(account_id)));

    // A running synchronisation would go on writing rows and blob files of
    // the account while they are deleted: stop it first and wait for it.
    // The whole run is waited for, not only its engine: the rules that
    // follow it work on the account's new messages.
    core->request_sync_cancel(account_id);
    if (core->running_syncs().contains(account_id) || core->sync_runs().running(account_id)) {
        asio::steady_timer timer(co_await asio::this_coro::executor);
        const auto deadline = std::chrono::steady_clock::now() + kPurgeSyncWait;
        // Both conditions must clear. The state is tested about every 50 ms, at most some 1200
        // times within the 60 seconds of kPurgeSyncWait. On a timeout nothing has been deleted
        // yet, so the purge can simply be requested again.
        while (core->running_syncs().contains(account_id) ||
               core->sync_runs().running(account_id)) {
            if (std::chrono::steady_clock::now() >= deadline)
                co_return std::unexpected(ApiError::config(kPurgeSyncBusyText));
            timer.expires_after(std::chrono::milliseconds(50));
            co_await timer.async_wait(asio::use_awaitable);
        }
    }

    // The rows go first, and the step answers the blob references to delete. If it fails, the
    // coroutine returns before any blob file is touched.
    auto refs = co_await run_db_step(
        *core, [account_id](store::Database& db) { return store::purge_account(db, account_id); });
    if (!refs)
        co_return std::unexpected(refs.error());
    std::int64_t removed = 0;
    // Only deletions that delete_blob confirms are counted, so the number can be smaller than the
    // number of references.
    for (const auto& ref : *refs)
        if (core->blobs()->delete_blob(ref))
            ++removed;
    // The remote images its messages loaded go with the account.
    AppCore& owner = *core;
    // The callable may hold a plain reference because `core`, a shared_ptr in this coroutine's
    // frame, keeps the object alive until the await is over. Its captures are a reference and an
    // integer, so it needs no named local like the ones in add_account.
    co_await run_blocking(owner.runtime().blocking_pool(),
                          [&owner, account_id] { clear_account_images(owner, account_id); });

    auto store = core->current_credential_store();
    auto deleted = co_await store->remove((*row)->cred_ref);
    // A secret that is already gone counts as removed, since the wanted state is reached.
    if (!deleted && deleted.error().kind() != crypto::CryptoError::Kind::NotFound)
        co_return std::unexpected(map_crypto_error(deleted.error()));
    co_return delete_result("purged", removed);
}

asio::awaitable<ApiResult<sync::ImapAccountConfig>> imap_settings_for_account(AppCore& core,
                                                                              std::int64_t id) {
    auto settings = co_await settings_for(core, id, true);
    if (!settings)
        co_return std::unexpected(settings.error());
    // The local settings are consumed here; each call reads a new set, so nothing is shared
    // between connections.
    co_return imap_config(*settings);
}

asio::awaitable<ApiResult<protocol::SmtpAccountConfig>> smtp_settings_for_account(AppCore& core,
                                                                                  std::int64_t id) {
    auto settings = co_await settings_for(core, id, false);
    if (!settings)
        co_return std::unexpected(settings.error());
    co_return smtp_config(*settings);
}

} // namespace orvan::api
