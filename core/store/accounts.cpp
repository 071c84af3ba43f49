/*
 * Stores and loads mail accounts and their identities as SQL rows, with enum fields kept as text.
 * The to_text functions define the stored spellings; the matching *_from_text functions search
 * them, so writing and reading stay in step. Whole account rows are read through get_account,
 * which load_all_accounts and soft_delete_account build on. Removal has two forms:
 * soft_delete_account disables and stamps the row, while purge_account deletes it with its
 * dependents and hands back the blob references.
 */
#include "store/accounts.hpp"

#include "common/time.hpp"
#include "common/try.hpp"

#include <nlohmann/json.hpp>

namespace orvan::store {

namespace {

// The column order is a contract with read_account, which reads by position from id at 0 to extra
// at 19. A column inserted in the middle shifts every later index there.
constexpr const char* kAccountColumns =
    "SELECT id, uuid, provider, auth_type, email, display_name, color, oauth_provider, "
    "oauth_subject, imap_host, imap_port, imap_security, smtp_host, smtp_port, smtp_security, "
    "cred_ref, sync_window_days, is_enabled, last_sync_at, extra FROM account WHERE id = ?1";

// NULL and an unrecognised text both become nullopt; only a failed column read is an error.
DbResult<std::optional<Security>> read_security(Statement& s, int col) {
    auto text = TRY(s.opt_text(col));
    if (!text)
        return std::nullopt;
    return security_from_text(*text);
}

DbResult<AccountRow> read_account(Statement& s) {
    AccountRow r;
    r.id = TRY(s.int64(0));
    r.uuid = TRY(s.text(1));
    r.provider = provider_from_text(TRY(s.text(2)));
    r.auth_type = auth_type_from_text(TRY(s.text(3)));
    r.email = TRY(s.text(4));
    r.display_name = TRY(s.opt_text(5));
    r.color = TRY(s.opt_text(6));
    r.oauth_provider = TRY(s.opt_text(7));
    r.oauth_subject = TRY(s.opt_text(8));
    r.imap_host = TRY(s.opt_text(9));
    r.imap_port = TRY(s.opt_int64(10));
    r.imap_security = TRY(read_security(s, 11));
    r.smtp_host = TRY(s.opt_text(12));
    r.smtp_port = TRY(s.opt_int64(13));
    r.smtp_security = TRY(read_security(s, 14));
    r.cred_ref = TRY(s.text(15));
    r.sync_window_days = TRY(s.int64(16));
    r.is_enabled = TRY(s.boolean(17));
    r.last_sync_at = TRY(s.opt_int64(18));
    r.extra = TRY(s.text(19));
    return r;
}

std::optional<std::string_view> security_text(const std::optional<Security>& value) {
    if (!value)
        return std::nullopt;
    return to_text(*value);
}

} // namespace

std::string_view to_text(Provider value) {
    switch (value) {
    case Provider::Imap:
        return "imap";
    case Provider::Pop3:
        return "pop3";
    case Provider::Gmail:
        return "gmail";
    case Provider::Jmap:
        return "jmap";
    }
    // Reached only by a value outside the enumerators, and equal to the fallback of
    // provider_from_text.
    return "imap";
}

std::string_view to_text(AuthType value) {
    switch (value) {
    case AuthType::Password:
        return "password";
    case AuthType::AppPassword:
        return "app_password";
    case AuthType::OAuth2:
        return "oauth2";
    }
    return "password";
}

std::string_view to_text(Security value) {
    switch (value) {
    case Security::Tls:
        return "tls";
    case Security::StartTls:
        return "starttls";
    case Security::Plain:
        // "none" is a stored value of its own: it reads back as Security::Plain, while an absent
        // security reads back as nullopt.
        return "none";
    }
    return "none";
}

Provider provider_from_text(std::string_view text) {
    // Compares the text with each enumerator's own spelling, so "gmail" fails on "imap" and "pop3"
    // and matches third. A new enumerator has to join this list as well as to_text, otherwise its
    // stored text reads back as Imap.
    for (auto v : {Provider::Imap, Provider::Pop3, Provider::Gmail, Provider::Jmap})
        if (to_text(v) == text)
            return v;
    return Provider::Imap;
}

AuthType auth_type_from_text(std::string_view text) {
    for (auto v : {AuthType::Password, AuthType::AppPassword, AuthType::OAuth2})
        if (to_text(v) == text)
            return v;
    return AuthType::Password;
}

std::optional<Security> security_from_text(std::string_view text) {
    // No default is substituted here: "TLS" differs from "tls" in case, matches nothing and gives
    // nullopt.
    for (auto v : {Security::Tls, Security::StartTls, Security::Plain})
        if (to_text(v) == text)
            return v;
    return std::nullopt;
}

StoreResult<std::optional<AccountRow>> get_account(Database& db, std::int64_t id) {
    return TRY(db.query_optional(kAccountColumns, read_account, id));
}

StoreResult<std::vector<AccountRow>> load_all_accounts(Database& db) {
    // Collects the ids first, then loads each row with its own query, so three accounts take four
    // queries and the column list stays in one place.
    auto ids = TRY(db.query_list("SELECT id FROM account ORDER BY id",
                                 [](Statement& s) { return s.int64(0); }));
    std::vector<AccountRow> rows;
    rows.reserve(ids.size());
    for (std::int64_t id : ids) {
        auto row = TRY(get_account(db, id));
        // An id whose row is gone by the time it is fetched is skipped, so the result may be
        // shorter than ids.
        if (row)
            rows.push_back(std::move(*row));
    }
    return rows;
}

StoreResult<std::int64_t> insert_account(Database& db, const NewAccount& a) {
    // Seventeen parameters fill nineteen columns because is_enabled and extra are the literals 1
    // and '{}'. The literal 1 sits between ?16 and ?17, so last_sync_at is the seventeenth
    // argument although it is the eighteenth column.
    TRY(db.execute("INSERT INTO account(uuid, provider, auth_type, email, display_name, color, "
                   "oauth_provider, oauth_subject, imap_host, imap_port, imap_security, "
                   "smtp_host, smtp_port, smtp_security, cred_ref, sync_window_days, is_enabled, "
                   "last_sync_at, extra) VALUES "
                   "(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16,1,?17,'{}')",
                   a.uuid, to_text(a.provider), to_text(a.auth_type), a.email, a.display_name,
                   a.color, a.oauth_provider, a.oauth_subject, a.imap_host, a.imap_port,
                   security_text(a.imap_security), a.smtp_host, a.smtp_port,
                   security_text(a.smtp_security), a.cred_ref, a.sync_window_days, a.last_sync_at));
    // The rowid belongs to the latest insert on this connection, so no other insert may come
    // between.
    return db.last_insert_rowid();
}

StoreResult<std::int64_t> insert_identity(Database& db, std::int64_t account_id,
                                          const std::string& email,
                                          const std::optional<std::string>& display_name) {
    // Identities already flagged as default keep their flag, so an account can have several;
    // get_default_identity picks among them.
    TRY(db.execute("INSERT INTO identity(account_id, email, display_name, is_default) VALUES "
                   "(?1,?2,?3,?4)",
                   account_id, email, display_name, std::int64_t{1}));
    return db.last_insert_rowid();
}

StoreResult<std::optional<std::int64_t>> get_identity_account(Database& db,
                                                              std::int64_t identity_id) {
    return TRY(db.query_optional(
        "SELECT account_id FROM identity WHERE id = ?1", [](Statement& s) { return s.int64(0); },
        identity_id));
}

StoreResult<std::optional<IdentityRow>> get_default_identity(Database& db,
                                                             std::int64_t account_id) {
    // Flagged rows sort first and the id breaks ties: with 3 unflagged and 5 and 8 flagged, 5 is
    // returned; with none flagged, 3 would be.
    return TRY(db.query_optional(
        "SELECT id, account_id, email, display_name, reply_to, signature_html, signature_text, "
        "is_default FROM identity WHERE account_id = ?1 ORDER BY is_default DESC, id ASC LIMIT 1",
        [](Statement& s) -> DbResult<IdentityRow> {
            IdentityRow r;
            r.id = TRY(s.int64(0));
            r.account_id = TRY(s.int64(1));
            r.email = TRY(s.text(2));
            r.display_name = TRY(s.opt_text(3));
            r.reply_to = TRY(s.opt_text(4));
            r.signature_html = TRY(s.opt_text(5));
            r.signature_text = TRY(s.opt_text(6));
            r.is_default = TRY(s.boolean(7));
            return r;
        },
        account_id));
}

StoreResult<bool> soft_delete_account(Database& db, std::int64_t account_id) {
    auto account = TRY(get_account(db, account_id));
    if (!account)
        return std::unexpected(StoreError::not_found("account " + std::to_string(account_id)));
    // The final false turns off exceptions, so malformed text yields a discarded value that the
    // next check can catch.
    auto extra = nlohmann::json::parse(account->extra, nullptr, false);
    // Only an object can take the "deleted_at" key. Text such as [1] parses but is an array, so it
    // is replaced by an empty object; {"a":1} keeps its "a". Deleting an account again overwrites
    // the earlier time.
    if (extra.is_discarded() || !extra.is_object())
        extra = nlohmann::json::object();
    // nlohmann's object keeps its keys sorted by byte order, which is the
    // order the compact text is written in.
    extra["deleted_at"] = now_unix_ms();
    std::string text = extra.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    auto changed = TRY(db.execute("UPDATE account SET is_enabled = 0, extra = ?2 WHERE id = ?1",
                                  account_id, text));
    // A missing account has already returned NotFound, so false means the row disappeared between
    // the read and the update.
    return changed > 0;
}

// Answers the number of rows changed; an unknown account gives 0 rather than an error.
StoreResult<std::int64_t> set_account_last_sync_at(Database& db, std::int64_t account_id,
                                                   std::int64_t at_ms) {
    return TRY(db.execute("UPDATE account SET last_sync_at = ?2 WHERE id = ?1", account_id, at_ms));
}

StoreResult<std::vector<std::string>> purge_account(Database& db, std::int64_t account_id) {
    // BEGIN IMMEDIATE takes the write lock up front, so no other connection can add a reference
    // between collecting them and deleting the rows.
    auto tx = TRY(Transaction::begin(db, "BEGIN IMMEDIATE"));
    // Each query yields one text column and takes the account id as its only parameter, as the
    // loop below expects. The filters drop rows that name no blob, marked by NULL or by ''
    // depending on the column.
    static constexpr const char* kRefQueries[] = {
        "SELECT raw_ref FROM message WHERE account_id = ?1 AND raw_ref IS NOT NULL",
        "SELECT body_html_ref FROM message WHERE account_id = ?1 AND body_html_ref IS NOT NULL",
        "SELECT a.blob_ref FROM attachment a JOIN message m ON a.message_id = m.id WHERE "
        "m.account_id = ?1 AND a.blob_ref != ''",
        "SELECT body_ref FROM draft WHERE account_id = ?1 AND body_ref IS NOT NULL",
        "SELECT mime_ref FROM outbox WHERE account_id = ?1 AND mime_ref != ''",
    };
    // Dependent rows go first so no foreign key is ever left dangling.
    static constexpr const char* kDeletes[] = {
        "DELETE FROM sync_op WHERE account_id = ?1",
        "DELETE FROM message_label WHERE message_id IN (SELECT id FROM message WHERE account_id "
        "= ?1)",
        "DELETE FROM attachment WHERE message_id IN (SELECT id FROM message WHERE account_id = "
        "?1)",
        "DELETE FROM message WHERE account_id = ?1",
        "DELETE FROM thread WHERE account_id = ?1",
        "DELETE FROM label WHERE account_id = ?1",
        "DELETE FROM rule WHERE account_id = ?1",
        "DELETE FROM draft WHERE account_id = ?1",
        "DELETE FROM outbox WHERE account_id = ?1",
        "DELETE FROM folder WHERE account_id = ?1",
        "DELETE FROM identity WHERE account_id = ?1",
        // Nothing here writes contacts, but a database that holds some for
        // the account could otherwise never have that account removed.
        "DELETE FROM contact WHERE account_id = ?1",
        "DELETE FROM account WHERE id = ?1",
    };
    // The references must be gathered before the deletes, since afterwards no row is left to name
    // the blobs.
    std::vector<std::string> refs;
    for (const char* sql : kRefQueries) {
        auto part = TRY(db.query_list(
            sql, [](Statement& s) { return s.text(0); }, account_id));
        refs.insert(refs.end(), std::make_move_iterator(part.begin()),
                    std::make_move_iterator(part.end()));
    }
    // The order of the list matters beyond foreign keys: labels and attachments are found through
    // message, so their subqueries would match nothing once the messages were gone.
    for (const char* sql : kDeletes)
        TRY(db.execute(sql, account_id));
    // References are handed out only after the commit succeeds; on failure the caller gets an
    // error and no list, so it does not delete files that rows still name.
    TRY(tx.commit());
    return refs;
}

} // namespace orvan::store
