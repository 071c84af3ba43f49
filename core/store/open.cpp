#include "store/open.hpp"

#include "common/mailbox_name.hpp"
#include "common/text.hpp"
#include "common/try.hpp"
#include "store/query_indexes.hpp"
#include "store/schema.hpp"
#include "store/tokenize.hpp"

#include <array>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace orvan::store {

namespace {

bool is_lower_hex_key(const std::string& key_hex) {
    if (key_hex.size() != 64)
        return false;
    for (char c : key_hex)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')))
            return false;
    return true;
}

struct DefaultFolder {
    const char* remote_name;
    const char* display_name;
    const char* special_use;
};

constexpr std::array<DefaultFolder, 5> kDefaultFolders{{
    {"INBOX", "收件箱", "inbox"},
    {"Drafts", "草稿箱", "drafts"},
    {"Sent Messages", "已发送", "sent"},
    {"Deleted Messages", "已删除", "trash"},
    {"Junk", "垃圾邮件", "junk"},
}};

// A build linked against plain SQLite would accept PRAGMA key and silently
// write an unencrypted file.
StoreResult<void> require_sqlcipher(Database& db) {
    auto version =
        TRY(db.query_optional("PRAGMA cipher_version", [](Statement& s) { return s.opt_text(0); }));
    if (!version || !*version || (*version)->empty())
        return std::unexpected(
            StoreError::config("数据库引擎不是 SQLCipher，拒绝打开未加密的数据库"));
    return {};
}

// Mail, contacts and the index are readable by the owner only, whatever
// the umask. The engine creates the "-wal" and "-shm" files with the mode
// of the database file, so creating that one 0600 is enough for new
// stores; files an older build left readable to others are narrowed too.
// Only regular files are touched, never through a link. A file that cannot
// be opened here is left to the engine, which reports why.
void make_database_files_private(const std::string& path) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
        const std::string file = path + suffix;
        const int flags = *suffix ? O_RDONLY : O_RDWR | O_CREAT;
        int fd = ::open(file.c_str(), flags | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            continue;
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 077) != 0)
            (void)::fchmod(fd, st.st_mode & 0700);
        ::close(fd);
    }
}

} // namespace

StoreResult<void> apply_database_key(Database& db, const std::string& key_hex) {
    // The key is written into the PRAGMA text, so only the exact expected
    // form may ever reach it.
    if (!is_lower_hex_key(key_hex))
        return std::unexpected(StoreError::config("数据库密钥须为 64 位小写十六进制"));
    std::string batch = "PRAGMA key = \"x'" + key_hex + "'\";\nPRAGMA cipher_page_size = 4096;";
    TRY(db.exec(batch));
    TRY(db.query_int("SELECT count(*) FROM sqlite_master"));
    return {};
}

namespace {

// A connection keyed with the data key and proven right with a first read.
StoreResult<std::unique_ptr<Database>> open_keyed(const std::string& path,
                                                  const std::string& key_hex) {
    auto db = TRY(Database::open(path));
    TRY(require_sqlcipher(*db));
    // A wrong key otherwise prints the engine's HMAC complaint to stderr.
    (void)db->exec("PRAGMA cipher_log_source = NONE;");
    TRY(apply_database_key(*db, key_hex));
    return db;
}

} // namespace

StoreResult<std::unique_ptr<Database>> open_database(const std::string& path,
                                                     const std::string& key_hex) {
    const bool in_memory = path == kMemoryPath;
    // A URI names its file in its own syntax; this program opens plain paths.
    if (!in_memory && !path.starts_with("file:"))
        make_database_files_private(path);
    auto db = TRY(open_keyed(path, key_hex));
    TRY(db->exec("PRAGMA foreign_keys = ON; PRAGMA temp_store = MEMORY;"));
    if (!in_memory) {
        TRY(db->exec("PRAGMA journal_mode = WAL;"));
        // With a write-ahead log this never corrupts the file; a power loss
        // can only take the last commits, which synchronisation fetches
        // again. Syncing every commit would cap message storage at a few
        // hundred a second.
        TRY(db->exec("PRAGMA synchronous = NORMAL;"));
        // Every page read from disk is decrypted and checked; a page cache
        // of up to 128 MiB keeps the indexes and the full-text lists of the
        // common words of a large mailbox in memory, so searches do not
        // decrypt them again each time. A small store never fills it.
        TRY(db->exec("PRAGMA cache_size = -131072;"));
        // A checkpoint decrypts and re-encrypts every page it copies; doing
        // it every 32 MiB of log rather than every 4 MiB copies a page that
        // many commits touched (thread rows, index pages) once, not each
        // time. Open and the end of each sync still checkpoint explicitly.
        TRY(db->exec("PRAGMA wal_autocheckpoint = 8192;"));
    }
    TRY(run_migrations(*db));
    // A failure leaves the index as it is and the check for the next open.
    (void)keep_index_words_current(*db);
    // Only speed depends on these, so a failure must not keep the store shut.
    (void)ensure_query_indexes(*db);
    // Seeding and repairs must never keep the user from their mail: their
    // failures are left for the next open.
    (void)ensure_default_folders(*db);
    (void)repair_folder_display_names(*db);
    if (!in_memory && wal_exceeds_threshold(path))
        (void)checkpoint_wal(*db);
    return db;
}

namespace {

StoreResult<WalCheckpoint> run_checkpoint(Database& db, std::string_view sql) {
    auto row = TRY(db.query_optional(sql, [](Statement& s) -> DbResult<WalCheckpoint> {
        WalCheckpoint c;
        c.busy = TRY(s.int64(0));
        c.log_frames = TRY(s.int64(1));
        c.checkpointed_frames = TRY(s.int64(2));
        return c;
    }));
    if (!row)
        return std::unexpected(DbError::no_rows());
    return *row;
}

} // namespace

StoreResult<WalCheckpoint> checkpoint_wal(Database& db) {
    return run_checkpoint(db, "PRAGMA wal_checkpoint(TRUNCATE)");
}

StoreResult<WalCheckpoint> checkpoint_wal_beside(Database& db) {
    return run_checkpoint(db, "PRAGMA wal_checkpoint(PASSIVE)");
}

StoreResult<std::unique_ptr<Database>> open_for_checkpoints(const std::string& path,
                                                            const std::string& key_hex) {
    if (path == kMemoryPath)
        return std::unexpected(StoreError::config("内存数据库没有预写日志"));
    auto db = TRY(open_keyed(path, key_hex));
    // Only the log and the database file are written, flushed as the first
    // connection's setting has it.
    TRY(db->exec("PRAGMA synchronous = NORMAL;"));
    return db;
}

bool wal_exceeds_threshold(const std::string& db_path) {
    std::error_code ec;
    auto size = std::filesystem::file_size(db_path + "-wal", ec);
    return !ec && size > std::uintmax_t(kWalCheckpointThreshold);
}

StoreResult<bool> keep_index_words_current(Database& db) {
    const std::string maker = index_words_maker();
    auto known = [&]() -> DbResult<std::optional<std::string>> {
        return db.query_optional("SELECT value FROM meta WHERE key = 'index_words_maker'",
                                 [](Statement& s) { return s.text(0); });
    };
    if (TRY(known()) == maker)
        return false;
    auto tx = TRY(Transaction::begin(db));
    // Another connection may have done it meanwhile.
    if (TRY(known()) == maker)
        return false;
    // Only rows that keep no words depend on the maker; a store that has
    // none (new, or written by older releases only) just records it.
    const bool rebuild =
        TRY(db.query_int("SELECT EXISTS (SELECT 1 FROM message WHERE fts_tokens = '')")) != 0;
    if (rebuild) {
        TRY(db.exec("INSERT INTO message_fts(message_fts) VALUES ('delete-all')"));
        TRY(db.execute(
            "INSERT INTO message_fts(rowid, subject, snippet_text, fts_tokens) "
            "SELECT id, subject, snippet_text, CASE WHEN fts_tokens <> '' THEN fts_tokens "
            "ELSE orvan_fts_tokens(subject, from_text, recipients, body_text) END FROM message"));
        // The starts come from the same words, which may now differ.
        TRY(db.exec("INSERT INTO message_word_starts(message_word_starts) VALUES ('delete-all')"));
        TRY(db.execute("INSERT INTO message_word_starts(rowid, starts) SELECT id, "
                       "orvan_word_starts(subject, snippet_text, fts_tokens, from_text, "
                       "recipients, body_text) FROM message"));
    }
    TRY(db.execute("INSERT OR REPLACE INTO meta(key, value) VALUES ('index_words_maker', ?1)",
                   maker));
    TRY(tx.commit());
    return rebuild;
}

StoreResult<std::int64_t> ensure_default_folders(Database& db) {
    auto accounts = TRY(db.query_list("SELECT id FROM account ORDER BY id",
                                      [](Statement& s) { return s.int64(0); }));
    std::int64_t inserted = 0;
    for (std::int64_t account : accounts) {
        for (const DefaultFolder& f : kDefaultFolders) {
            auto existing = TRY(db.query_optional(
                "SELECT id FROM folder WHERE account_id = ?1 AND (remote_name = ?2 OR "
                "special_use = ?3)",
                [](Statement& s) { return s.int64(0); }, account, f.remote_name, f.special_use));
            if (existing)
                continue;
            TRY(db.execute("INSERT INTO folder(account_id, remote_name, display_name, "
                           "special_use, is_protected, sort_order) VALUES (?1,?2,?3,?4,1,(SELECT "
                           "COALESCE(MAX(sort_order),0)+1 FROM folder WHERE account_id=?1))",
                           account, f.remote_name, f.display_name, f.special_use));
            ++inserted;
        }
    }
    return inserted;
}

StoreResult<std::int64_t> repair_folder_display_names(Database& db) {
    struct Row {
        std::int64_t id;
        std::string remote_name;
        std::string display_name;
    };
    auto rows = TRY(db.query_list(
        "SELECT id, remote_name, display_name FROM folder WHERE TRIM(COALESCE(display_name,'')) "
        "= '' OR (display_name = remote_name) OR (display_name LIKE '%&%')",
        [](Statement& s) -> DbResult<Row> {
            return Row{TRY(s.int64(0)), TRY(s.text(1)), TRY(s.text(2))};
        }));
    std::int64_t changed = 0;
    for (const Row& row : rows) {
        bool candidate =
            trim_white_space(row.display_name).empty() || is_modified_utf7(row.display_name);
        if (!candidate)
            continue;
        std::string decoded = decode_mailbox_name(row.remote_name);
        if (trim_white_space(decoded).empty() || decoded == row.display_name)
            continue;
        TRY(db.execute("UPDATE folder SET display_name = ?2 WHERE id = ?1", row.id, decoded));
        ++changed;
    }
    return changed;
}

} // namespace orvan::store
