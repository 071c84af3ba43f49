/*
 * Stores and looks up OpenPGP keys in the pgp_key table, one row per address. Each function that
 * takes an address lowers it with normalize_key_email before it reaches the SQL, so that writes
 * and lookups meet on the same text. Two writers share a row: upsert_pgp_key leaves a stored
 * secret key alone, while store_pgp_key_pair replaces it.
 */
#include "store/pgp_keys.hpp"

#include "common/time.hpp"
#include "common/try.hpp"

namespace orvan::store {

namespace {

// read_key takes these columns by position. The secret key is among them, so find_pgp_key and
// list_pgp_keys hand it out as well.
constexpr std::string_view kKeyColumns =
    "SELECT id, email, key_armored, fingerprint, source, created_at, updated_at, "
    "secret_armored FROM pgp_key";

DbResult<PgpKeyRow> read_key(Statement& s) {
    PgpKeyRow r;
    r.id = TRY(s.int64(0));
    r.email = TRY(s.text(1));
    r.key_armored = TRY(s.text(2));
    r.fingerprint = TRY(s.text(3));
    r.source = TRY(s.text(4));
    r.created_at = TRY(s.int64(5));
    r.updated_at = TRY(s.int64(6));
    r.secret_armored = TRY(s.opt_text(7));
    return r;
}

} // namespace

std::string normalize_key_email(std::string_view email) {
    std::string out(email);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    return out;
}

StoreResult<std::optional<PgpKeyRow>> find_pgp_key(Database& db, std::string_view email) {
    static const std::string sql = std::string(kKeyColumns) + " WHERE email = ?1";
    return TRY(db.query_optional(sql, read_key, normalize_key_email(email)));
}

StoreResult<std::vector<PgpKeyRow>> list_pgp_keys(Database& db) {
    static const std::string sql = std::string(kKeyColumns) + " ORDER BY updated_at DESC";
    return TRY(db.query_list(sql, read_key));
}

// The time bound as ?5 fills both time columns of a new row, but on a conflict only updated_at.
// The secret key is not in the update list, which is what preserves it.
StoreResult<void> upsert_pgp_key(Database& db, std::string_view email, std::string_view key_armored,
                                 std::string_view fingerprint, std::string_view source) {
    TRY(db.execute("INSERT INTO pgp_key(email, key_armored, fingerprint, source, created_at, "
                   "updated_at) VALUES (?1,?2,?3,?4,?5,?5) ON CONFLICT(email) DO UPDATE SET "
                   "key_armored=?2, fingerprint=?3, source=?4, updated_at=?5",
                   normalize_key_email(email), key_armored, fingerprint, source, now_unix_ms()));
    return {};
}

// The numbering differs from upsert_pgp_key: here ?4 is the time and ?5 the secret key.
StoreResult<void> store_pgp_key_pair(Database& db, std::string_view email,
                                     std::string_view key_armored, std::string_view fingerprint,
                                     std::string_view secret_armored) {
    TRY(db.execute("INSERT INTO pgp_key(email, key_armored, fingerprint, source, created_at, "
                   "updated_at, secret_armored) VALUES (?1,?2,?3,'manual',?4,?4,?5) "
                   "ON CONFLICT(email) DO UPDATE SET key_armored=?2, fingerprint=?3, "
                   "source='manual', updated_at=?4, secret_armored=?5",
                   normalize_key_email(email), key_armored, fingerprint, now_unix_ms(),
                   secret_armored));
    return {};
}

// The secret key lives in the same row, so it goes with the public one.
StoreResult<std::int64_t> delete_pgp_key(Database& db, std::string_view email) {
    return TRY(db.execute("DELETE FROM pgp_key WHERE email = ?1", normalize_key_email(email)));
}

StoreResult<std::optional<std::string>> get_pgp_secret_key(Database& db, std::string_view email) {
    auto row = TRY(db.query_optional(
        "SELECT secret_armored FROM pgp_key WHERE email = ?1",
        [](Statement& s) { return s.opt_text(0); }, normalize_key_email(email)));
    // The outer optional says whether there is a row, the inner one whether its column is set.
    // Callers get the same empty answer for both cases.
    if (!row)
        return std::nullopt;
    return *row;
}

StoreResult<std::optional<std::string>>
find_recipient_public_key(Database& db, std::int64_t account_id, std::string_view email) {
    const std::string address = normalize_key_email(email);
    auto contact = TRY(db.query_optional(
        "SELECT pgp_pubkey FROM contact WHERE account_id = ?1 AND email = ?2",
        [](Statement& s) { return s.opt_text(0); }, account_id, address));
    // Both levels are tested: a contact without a key (NULL) must fall through to the key rows
    // just as a missing contact does.
    if (contact && *contact)
        return **contact;
    return TRY(db.query_optional(
        "SELECT key_armored FROM pgp_key WHERE email = ?1", [](Statement& s) { return s.text(0); },
        address));
}

} // namespace orvan::store
