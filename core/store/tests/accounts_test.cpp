/*
 * Exercises the account, identity and purge functions against a real SQLite database reached
 * through db(), checking both the typed rows they answer and, by plain SQL, what is stored. Rows
 * are mostly made by add_account or insert_account, then bent with direct UPDATEs into states the
 * typed calls would not write, and read back. Tests that loop over cases number their uuids, since
 * account.uuid is unique. The purge tests share a fixture that fills the tables around an account
 * and counts what is left of it.
 */
#include "common/time.hpp"
#include "store/accounts.hpp"
#include "test_db.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace orvan;
using namespace orvan::store;
using namespace orvan::store::test;

namespace {

// Two accounts from here differ only in uuid and cred_ref. Colour, extra, the enabled flag and the
// last sync time are left unset, so that the round trip also shows their defaults.
NewAccount sample_account(const std::string& uuid) {
    NewAccount a;
    a.uuid = uuid;
    a.provider = Provider::Gmail;
    a.auth_type = AuthType::AppPassword;
    a.email = "zhang@example.com";
    a.display_name = "张三";
    a.imap_host = "imap.example.com";
    a.imap_port = 993;
    a.imap_security = Security::Tls;
    a.smtp_host = "smtp.example.com";
    a.smtp_port = 587;
    a.smtp_security = Security::StartTls;
    a.cred_ref = "cred-" + uuid;
    a.sync_window_days = 30;
    return a;
}

} // namespace

TEST_F(StoreTest, AccountRoundTripsAndStartsEnabled) {
    auto id = insert_account(db(), sample_account("u1"));
    ASSERT_TRUE(id) << id.error().text();
    auto row = get_account(db(), *id).value();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->uuid, "u1");
    EXPECT_EQ(row->provider, Provider::Gmail);
    EXPECT_EQ(row->auth_type, AuthType::AppPassword);
    EXPECT_EQ(row->display_name, "张三");
    EXPECT_EQ(row->color, std::nullopt);
    EXPECT_EQ(row->imap_port, 993);
    EXPECT_EQ(row->imap_security, Security::Tls);
    EXPECT_EQ(row->smtp_security, Security::StartTls);
    EXPECT_EQ(row->sync_window_days, 30);
    EXPECT_TRUE(row->is_enabled);
    EXPECT_EQ(row->last_sync_at, std::nullopt);
    EXPECT_EQ(row->extra, "{}");
    // Reads the enumerations as stored text. Comparing only the values read back would miss a
    // writer and a reader that agree on a wrong spelling.
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM account WHERE imap_security = 'tls' AND "
                           "smtp_security = 'starttls' AND auth_type = 'app_password'"),
              1);

    // An id without a row is a success holding nullopt, not an error.
    EXPECT_EQ(get_account(db(), *id + 100).value(), std::nullopt);
    auto dup = insert_account(db(), sample_account("u1"));
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().text(), "sql: UNIQUE constraint failed: account.uuid");

    // The value answered is the number of rows changed: 1 for the account, 0 for an id that has
    // none, which is no error either.
    EXPECT_EQ(set_account_last_sync_at(db(), *id, 1234).value(), 1);
    EXPECT_EQ(set_account_last_sync_at(db(), *id + 100, 1234).value(), 0);
    EXPECT_EQ(get_account(db(), *id).value()->last_sync_at, 1234);
}

// An unknown text must not make an account unreadable: the provider falls back to Imap, the
// authentication to Password and the security to nullopt. Matching is case-sensitive, so
// "STARTTLS" reads as nullopt although "starttls" is the stored form.
TEST_F(StoreTest, StoredEnumerationTextsAreReadLeniently) {
    struct Case {
        const char* provider;
        const char* auth;
        // nullopt stores SQL NULL, which reads back the same as an unknown text.
        std::optional<const char*> security;
        Provider want_provider;
        AuthType want_auth;
        std::optional<Security> want_security;
    };
    const Case cases[] = {
        {"IMAP", "token", "ssl", Provider::Imap, AuthType::Password, std::nullopt},
        {"exchange", "oauth2", std::nullopt, Provider::Imap, AuthType::OAuth2, std::nullopt},
        {"jmap", "Password", "none", Provider::Jmap, AuthType::Password, Security::Plain},
        {"pop3", "app_password", "STARTTLS", Provider::Pop3, AuthType::AppPassword, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto id = add_account("lenient-" + std::to_string(++n));
        // Goes round insert_account, which takes enumeration values and so cannot be handed these
        // texts.
        ASSERT_TRUE(db().execute(
            "UPDATE account SET provider = ?2, auth_type = ?3, imap_security = ?4 WHERE id = ?1",
            id, c.provider, c.auth, c.security));
        auto row = get_account(db(), id).value();
        ASSERT_TRUE(row);
        EXPECT_EQ(row->provider, c.want_provider) << c.provider;
        EXPECT_EQ(row->auth_type, c.want_auth) << c.auth;
        EXPECT_EQ(row->imap_security, c.want_security) << c.security.value_or("NULL");
    }
}

TEST_F(StoreTest, AnUnreadableAccountFailsTheWholeList) {
    add_account("a");
    auto bad = add_account("b");
    EXPECT_EQ(load_all_accounts(db()).value().size(), 2u);
    // SQLite keeps a text it cannot turn into a number as text, so the column now holds a value
    // that does not read as an integer. One such row fails the whole list instead of being
    // skipped.
    ASSERT_TRUE(db().execute("UPDATE account SET sync_window_days = 'many' WHERE id = ?1", bad));
    auto list = load_all_accounts(db());
    ASSERT_FALSE(list);
    EXPECT_TRUE(list.error().is_sql());
    // The index is the column's place in the query's result, so changing the columns selected
    // before it changes this text.
    EXPECT_EQ(list.error().detail(),
              "Invalid column type Text at index: 16, name: sync_window_days");
}

// A flagged identity wins over a lower id: of 4 (unflagged) and 7 (flagged) the answer is 7. With
// no flag, or with both flagged, the lower id 4 is taken; with no identities the answer is
// nullopt.
TEST_F(StoreTest, DefaultIdentityPrefersTheDefaultFlagThenTheLowestId) {
    struct Case {
        std::vector<std::pair<std::int64_t, int>> identities; // id, is_default
        std::optional<std::int64_t> want;
    };
    const Case cases[] = {
        {{{4, 0}, {7, 1}}, 7},
        {{{4, 0}, {7, 0}}, 4},
        {{{4, 1}, {7, 1}}, 4},
        {{}, std::nullopt},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto account = add_account("ident-" + std::to_string(++n));
        // The cases use the ids 4 and 7 again, so the rows of the case before have to go first.
        ASSERT_TRUE(db().execute("DELETE FROM identity"));
        for (auto [id, is_default] : c.identities)
            ASSERT_TRUE(db().execute("INSERT INTO identity(id, account_id, email, is_default) "
                                     "VALUES (?1, ?2, 'x@y', ?3)",
                                     id, account, is_default));
        auto got = get_default_identity(db(), account).value();
        EXPECT_EQ(got ? std::optional(got->id) : std::nullopt, c.want) << n;
    }

    auto account = add_account("ident-insert");
    // The call passes no default flag, yet the account's first identity comes back flagged as the
    // default.
    auto id = insert_identity(db(), account, "me@example.com", std::nullopt).value();
    auto row = get_default_identity(db(), account).value();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->id, id);
    EXPECT_TRUE(row->is_default);
    EXPECT_EQ(row->display_name, std::nullopt);
    EXPECT_EQ(row->signature_text, std::nullopt);
}

TEST_F(StoreTest, SoftDeleteDisablesAndRecordsTheTime) {
    struct Case {
        const char* extra;
        std::vector<std::string> keys; // in stored order
    };
    // An extra that is not a JSON object, whether broken text or an array, is replaced by a fresh
    // object. An object keeps its other keys, and the result is stored in key order: "note" and
    // "a" become a, deleted_at, note.
    const Case cases[] = {
        {"{}", {"deleted_at"}},
        {"not json", {"deleted_at"}},
        {"[1,2]", {"deleted_at"}},
        {R"({"note":"x","a":1})", {"a", "deleted_at", "note"}},
        {R"({"deleted_at":5})", {"deleted_at"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        auto id = add_account("soft-" + std::to_string(++n));
        ASSERT_TRUE(db().execute("UPDATE account SET extra = ?2 WHERE id = ?1", id, c.extra));
        // Taken before the call, so the recorded time cannot be smaller. This also proves that the
        // old deleted_at of 5 was overwritten.
        auto before = now_unix_ms();
        ASSERT_TRUE(soft_delete_account(db(), id).value());
        auto row = get_account(db(), id).value();
        ASSERT_TRUE(row);
        EXPECT_FALSE(row->is_enabled);
        // The JSON is stored compactly. No value kept from the cases contains a space, so one
        // found here could only be formatting.
        EXPECT_EQ(row->extra.find(' '), std::string::npos) << row->extra;
        // ordered_json keeps the keys as they stand in the text; plain nlohmann::json would sort
        // them itself and hide the stored order.
        auto json = nlohmann::ordered_json::parse(row->extra);
        std::vector<std::string> keys;
        for (auto& [k, v] : json.items())
            keys.push_back(k);
        EXPECT_EQ(keys, c.keys) << c.extra;
        EXPECT_GE(json["deleted_at"].get<std::int64_t>(), before);
    }
    // Unlike set_account_last_sync_at, which answers 0, a soft delete of an unknown account is an
    // error.
    auto missing = soft_delete_account(db(), 999);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "not found: account 999");
    // Disabled accounts are still listed.
    auto all = load_all_accounts(db()).value();
    EXPECT_EQ(all.size(), std::size(cases));
    EXPECT_FALSE(all.front().is_enabled);
}

class PurgeTest : public StoreTest {
protected:
    // An account with a row in every table that can name it.
    std::int64_t populate(const std::string& uuid) {
        auto account = add_account(uuid);
        // Has to run before the INBOX lookup below, which needs the folder row. EXPECT is used
        // because ASSERT returns without a value, which a function answering an id cannot do.
        EXPECT_TRUE(ensure_default_folders(db()));
        auto folder = db().query_int("SELECT id FROM folder WHERE account_id = ?1 AND "
                                     "remote_name = 'INBOX'",
                                     account)
                          .value();
        exec("INSERT INTO thread(account_id) VALUES (?1)", account);
        auto thread = db().last_insert_rowid();
        std::int64_t messages[2];
        // Both messages share one raw_ref. Only the first has an HTML body, and only the second is
        // marked orphaned, so a purge has to cover both kinds.
        for (int i = 0; i < 2; ++i) {
            exec("INSERT INTO message(uuid, account_id, folder_id, uid, uidvalidity, thread_id, "
                 "raw_ref, body_html_ref, orphaned, created_at, updated_at) VALUES (?1, ?2, ?3, "
                 "?4, 1, ?5, ?6, ?7, ?8, 0, 0)",
                 uuid + "-m" + std::to_string(i), account, folder, std::int64_t(i + 1), thread,
                 uuid + "/raw", i == 0 ? std::optional<std::string>(uuid + "/html") : std::nullopt,
                 std::int64_t(i));
            messages[i] = db().last_insert_rowid();
        }
        exec("INSERT INTO attachment(message_id, blob_ref) VALUES (?1, ?2)", messages[0],
             uuid + "/att");
        // An empty blob_ref names no blob and must not turn up in the purge's answer; the empty
        // mime_ref in outbox below is there for the same reason.
        exec("INSERT INTO attachment(message_id, blob_ref) VALUES (?1, '')", messages[1]);
        exec("INSERT INTO label(account_id, name) VALUES (?1, 'l')", account);
        // The argument is evaluated before the statement runs, so it is still the id of the label
        // just inserted. The draft below picks up its identity in the same way.
        exec("INSERT INTO message_label(message_id, label_id) VALUES (?1, ?2)", messages[0],
             db().last_insert_rowid());
        exec("INSERT INTO rule(account_id, name) VALUES (?1, 'r')", account);
        exec("INSERT INTO identity(account_id, email) VALUES (?1, 'i@x')", account);
        exec("INSERT INTO draft(account_id, identity_id, body_ref, updated_at, created_at) "
             "VALUES (?1, ?2, ?3, 0, 0)",
             account, db().last_insert_rowid(), uuid + "/draft");
        exec("INSERT INTO outbox(account_id, mime_ref) VALUES (?1, ?2)", account, uuid + "/mime");
        exec("INSERT INTO outbox(account_id, mime_ref) VALUES (?1, '')", account);
        exec("INSERT INTO sync_op(account_id, folder_id, message_id, op_type, created_at) "
             "VALUES (?1, ?2, ?3, 'flags', 0)",
             account, folder, messages[1]);
        exec("INSERT INTO contact(account_id, email, pgp_pubkey, created_at, updated_at) VALUES "
             "(?1, 'c@x', 'KEY', 0, 0)",
             account);
        return account;
    }
    // ASSERT needs a void function and leaves only this one: after a failed statement the test is
    // marked failed, but populate carries on.
    template <class... A> void exec(const std::string& sql, const A&... args) {
        auto r = db().execute(sql, args...);
        ASSERT_TRUE(r) << sql << ": " << r.error().text();
    }
    // Sums the rows carrying the account's id and the account row itself. Attachments and message
    // labels are reached through their message, so those whose message is gone are counted across
    // the whole database; 0 therefore also means none were left dangling.
    std::int64_t rows_of(std::int64_t account) {
        std::int64_t total = 0;
        for (const char* table : {"sync_op", "message", "thread", "label", "rule", "draft",
                                  "outbox", "folder", "identity", "contact"})
            total += scalar(db(), std::string("SELECT count(*) FROM ") + table +
                                      " WHERE account_id = " + std::to_string(account));
        total += scalar(db(), "SELECT count(*) FROM account WHERE id = " + std::to_string(account));
        total += scalar(db(), "SELECT count(*) FROM attachment WHERE message_id NOT IN (SELECT "
                              "id FROM message)");
        total += scalar(db(), "SELECT count(*) FROM message_label WHERE message_id NOT IN "
                              "(SELECT id FROM message)");
        return total;
    }
};

TEST_F(PurgeTest, RemovesEveryRowOfTheAccountAndAnswersItsBlobs) {
    auto doomed = populate("p");
    auto kept = populate("k");
    // A rule without an account belongs to nobody's purge and must survive it.
    exec("INSERT INTO rule(account_id, name) VALUES (NULL, 'global')");
    auto before_kept = rows_of(kept);

    auto refs = purge_account(db(), doomed);
    ASSERT_TRUE(refs) << refs.error().text();
    // One entry for each row holding a reference, so "p/raw" appears twice, once per message. NULL
    // and empty references are left out. The comparison also fixes the order: messages,
    // attachments, drafts, outbox.
    EXPECT_EQ(*refs,
              (std::vector<std::string>{"p/raw", "p/raw", "p/html", "p/att", "p/draft", "p/mime"}));
    EXPECT_EQ(rows_of(doomed), 0);
    EXPECT_EQ(rows_of(kept), before_kept);
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM rule WHERE account_id IS NULL"), 1);
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM pragma_foreign_key_check"), 0);

    // Purging an unknown account succeeds with nothing to answer, where a soft delete fails.
    EXPECT_EQ(purge_account(db(), 4242).value(), std::vector<std::string>{});
}

TEST_F(PurgeTest, AFailureRollsBackEverything) {
    auto account = populate("p");
    // The last delete fails, after every other row of the account is gone.
    ASSERT_TRUE(db().exec("CREATE TEMP TRIGGER refuse BEFORE DELETE ON account BEGIN SELECT "
                          "RAISE(ABORT, 'refused'); END"));
    auto before = rows_of(account);
    auto r = purge_account(db(), account);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "sql: refused");
    // RAISE(ABORT) undoes only the failing statement and leaves the transaction open. The purge
    // has to roll back itself, or the earlier deletes would stay pending on this connection.
    EXPECT_FALSE(db().in_transaction());
    EXPECT_EQ(rows_of(account), before);
}
