/*
 * Checks the store of PGP keys, which holds one row per address with ASCII letters lowered. Keys
 * come in through upsert_pgp_key, or together with a secret through store_pgp_key_pair; both
 * replace the row of an address that is already there and keep its id and creation time. Lookups,
 * deletes and the secret key query lower the address in the same way, so any ASCII case reaches
 * the row. Finding a recipient's key looks at the account's contact first and then at the key row.
 */
#include "raw_rows.hpp"
#include "store/pgp_keys.hpp"

#include <gtest/gtest.h>

using namespace orvan;
using namespace orvan::store;
using namespace orvan::store::test;

namespace {

class PgpKeyTest : public RawRowsTest {
protected:
    // The fingerprint is derived from the key text, so replacing K1 by K2 must change both
    // columns. An ASSERT in here ends only this helper; the calling test goes on.
    void upsert(const std::string& email, const std::string& key,
                const std::string& source = "manual") {
        auto r = upsert_pgp_key(db(), email, key, "fp-" + key, source);
        ASSERT_TRUE(r) << r.error().text();
    }
    // A database error also returns nullopt, but it has been recorded as a failure by then, so it
    // cannot pass for a missing key.
    std::optional<PgpKeyRow> find(const std::string& email) {
        auto r = find_pgp_key(db(), email);
        EXPECT_TRUE(r) << r.error().text();
        return r ? *r : std::nullopt;
    }
    // A key of nullopt is stored as NULL and differs from an empty string, a difference the
    // recipient lookup depends on.
    void contact(std::int64_t account, const std::string& email, std::optional<std::string> key) {
        auto r = db().execute("INSERT INTO contact(account_id, email, pgp_pubkey, created_at, "
                              "updated_at) VALUES (?1, ?2, ?3, 1, 1)",
                              account, email, key);
        ASSERT_TRUE(r) << r.error().text();
    }
};

TEST_F(PgpKeyTest, AddressesAreMatchedWithAsciiLettersLoweredOnly) {
    upsert("alice@example.com", "K1");
    upsert("élan@example.com", "K2");
    upsert("bob@example.com", "K3");

    struct Case {
        const char* asked;
        std::optional<const char*> key;
    };
    const Case cases[] = {
        {"ALICE@Example.COM", "K1"},        {"alice@example.com", "K1"},
        {"Élan@example.com", std::nullopt},                                     // É is not lowered
        {"élan@EXAMPLE.com", "K2"},         {" bob@example.com", std::nullopt}, // blanks are kept
        {"bob@example.com ", std::nullopt},
    };
    for (const Case& c : cases) {
        auto row = find(c.asked);
        ASSERT_EQ(row.has_value(), c.key.has_value()) << c.asked;
        if (row) {
            EXPECT_EQ(row->key_armored, *c.key) << c.asked;
        }
    }

    // Since É is not lowered, this address does not meet the row of élan and gets its own: three
    // rows become four. Deleting alice later brings them back to three.
    upsert("Élan@example.com", "K4");
    EXPECT_EQ(count("SELECT COUNT(*) FROM pgp_key"), 4);
    EXPECT_EQ(find("Élan@example.com")->email, "Élan@example.com");

    auto deleted = delete_pgp_key(db(), "ALICE@EXAMPLE.COM");
    ASSERT_TRUE(deleted);
    EXPECT_EQ(*deleted, 1);
    deleted = delete_pgp_key(db(), "alice@example.com");
    ASSERT_TRUE(deleted);
    EXPECT_EQ(*deleted, 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM pgp_key"), 3);
}

TEST_F(PgpKeyTest, ReplacingKeepsIdentityCreationAndSecret) {
    upsert("alice@example.com", "OLD", "manual");
    auto first = find("alice@example.com");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->created_at, first->updated_at);
    EXPECT_EQ(first->source, "manual");
    EXPECT_FALSE(first->secret_armored);
    // Moves both times far into the past, so the next upsert must give a later updated_at without
    // the test having to wait for the clock. One row exists, so no WHERE is needed.
    ASSERT_TRUE(db().execute("UPDATE pgp_key SET secret_armored = 'SECRET', created_at = 5, "
                             "updated_at = 5"));

    upsert("Alice@Example.com", "NEW", "autocrypt");
    auto second = find("alice@example.com");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->id, first->id);
    EXPECT_EQ(second->created_at, 5);
    EXPECT_GT(second->updated_at, 5);
    EXPECT_EQ(second->key_armored, "NEW");
    EXPECT_EQ(second->fingerprint, "fp-NEW");
    EXPECT_EQ(second->source, "autocrypt");
    // An upsert carries only the public key. If it wrote the whole row anew, receiving a key for
    // the user's own address would wipe the secret.
    EXPECT_EQ(second->secret_armored, "SECRET");
    EXPECT_EQ(count("SELECT COUNT(*) FROM pgp_key"), 1);
}

TEST_F(PgpKeyTest, ListIsMostRecentFirst) {
    auto empty = list_pgp_keys(db());
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->empty());

    upsert("a@example.com", "A");
    upsert("b@example.com", "B");
    // Two upserts in a row may get the same time, which would leave the order open. Fixed values
    // of 100 and 200 put b first, against the order of insertion.
    ASSERT_TRUE(db().execute("UPDATE pgp_key SET updated_at = 100 WHERE email = 'a@example.com'"));
    ASSERT_TRUE(db().execute("UPDATE pgp_key SET updated_at = 200 WHERE email = 'b@example.com'"));
    auto list = list_pgp_keys(db());
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 2u);
    EXPECT_EQ((*list)[0].email, "b@example.com");
    EXPECT_EQ((*list)[1].email, "a@example.com");
}

TEST_F(PgpKeyTest, SecretKeyIsAbsentWithoutRowOrValue) {
    upsert("a@example.com", "A");
    upsert("b@example.com", "B");
    ASSERT_TRUE(
        db().execute("UPDATE pgp_key SET secret_armored = 'SEC' WHERE email = 'b@example.com'"));
    struct Case {
        const char* email;
        std::optional<std::string> want;
    };
    // A missing row and a row without a secret give the same answer, an empty result without an
    // error. The capital B shows that this query lowers the address too.
    for (const Case& c : {Case{"nobody@example.com", std::nullopt},
                          Case{"a@example.com", std::nullopt}, Case{"B@example.com", "SEC"}}) {
        auto r = get_pgp_secret_key(db(), c.email);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, c.want) << c.email;
    }
}

// The user's own pair goes in beside an address's row or in place of its
// public key; the secret comes back for the address in any ASCII case.
TEST_F(PgpKeyTest, OwnKeyPairIsStoredWithItsSecret) {
    ASSERT_TRUE(store_pgp_key_pair(db(), "Me@Example.com", "PUB1", "fp1", "SEC1"));
    upsert("peer@example.com", "P", "autocrypt");
    // Backdates both rows, so a pair stored afterwards would show a new created_at if it replaced
    // the row instead of updating it.
    ASSERT_TRUE(db().execute("UPDATE pgp_key SET created_at = 5"));
    auto first = find("me@example.com");
    ASSERT_TRUE(first);
    EXPECT_EQ(first->secret_armored, "SEC1");
    EXPECT_EQ(first->source, "manual");

    ASSERT_TRUE(store_pgp_key_pair(db(), "me@example.com", "PUB2", "fp2", "SEC2"));
    // This address already has a row learned by autocrypt. The pair takes it over: source becomes
    // manual, the secret is filled in and the number of rows stays at two.
    ASSERT_TRUE(store_pgp_key_pair(db(), "peer@example.com", "PUB3", "fp3", "SEC3"));
    auto again = find("ME@example.com");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->id, first->id);
    EXPECT_EQ(again->created_at, 5);
    EXPECT_EQ(again->key_armored, "PUB2");
    EXPECT_EQ(again->fingerprint, "fp2");
    EXPECT_EQ(get_pgp_secret_key(db(), "ME@EXAMPLE.COM").value(), "SEC2");
    EXPECT_EQ(find("peer@example.com")->source, "manual");
    EXPECT_EQ(get_pgp_secret_key(db(), "peer@example.com").value(), "SEC3");
    EXPECT_EQ(count("SELECT COUNT(*) FROM pgp_key"), 2);
}

TEST_F(PgpKeyTest, RecipientKeyPrefersTheAccountsContact) {
    auto account = add_account("acct-1");
    auto other = add_account("acct-2");
    upsert("keyrow@example.com", "ROW-K");
    upsert("both@example.com", "ROW-B");
    upsert("nullcontact@example.com", "ROW-N");
    upsert("othercontact@example.com", "ROW-O");
    contact(account, "both@example.com", "CONTACT-B");
    contact(account, "nullcontact@example.com", std::nullopt);
    contact(account, "emptycontact@example.com", "");
    contact(other, "othercontact@example.com", "OTHER-ACCOUNT");
    contact(other, "onlyother@example.com", "OTHER-ONLY");

    struct Case {
        const char* email;
        std::optional<std::string> want;
    };
    // Only a NULL contact key falls through to the key row, as ROW-N shows. An empty contact key
    // counts as a value and comes back as an empty string, not as nullopt. Contacts of another
    // account are ignored: one address still gets ROW-O, the other gets nothing.
    const Case cases[] = {
        {"keyrow@example.com", "ROW-K"},       {"BOTH@example.com", "CONTACT-B"},
        {"nullcontact@example.com", "ROW-N"},  {"emptycontact@example.com", ""},
        {"othercontact@example.com", "ROW-O"}, {"onlyother@example.com", std::nullopt},
        {"nobody@example.com", std::nullopt},
    };
    for (const Case& c : cases) {
        auto r = find_recipient_public_key(db(), account, c.email);
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(*r, c.want) << c.email;
    }
}

TEST_F(PgpKeyTest, DatabaseErrorsAreSqlErrors) {
    // Leaves a usable key row in place, so falling back to it after the failed contact lookup
    // would be noticed.
    upsert("a@example.com", "A");
    // A failing contact lookup is reported; the key row is not taken instead.
    ASSERT_TRUE(db().exec("DROP TABLE contact"));
    auto r = find_recipient_public_key(db(), 1, "a@example.com");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is_sql());
}

} // namespace
