#pragma once

#include "common/bytes.hpp"
#include "store/error.hpp"
#include "store/word_starts.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace orvan::store {

class Database;

// A text a statement reads where it lies instead of copying it when bound.
// The caller keeps it alive and unchanged until the statement is reset,
// which for a statement of Database::cached is its destruction: meant for
// the values of a message row (its body, its index words, its thirty other
// columns), which a copy per insert would take from the heap and write once
// more.
struct BorrowedText {
    std::string_view text;
};

// The text, if any, to be read where it lies.
inline std::optional<BorrowedText> borrowed(const std::optional<std::string>& text) {
    if (!text)
        return std::nullopt;
    return BorrowedText{*text};
}

// One prepared statement. Parameters are bound by their 1-based number only;
// SQL text is never built from values. A statement taken from the
// connection's cache goes back to it, reset and unbound, when destroyed.
class Statement {
public:
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;
    ~Statement();

    DbResult<void> bind(int index, std::int64_t value);
    DbResult<void> bind(int index, int value) { return bind(index, std::int64_t{value}); }
    DbResult<void> bind(int index, bool value) { return bind(index, std::int64_t{value ? 1 : 0}); }
    DbResult<void> bind(int index, std::string_view value);
    DbResult<void> bind(int index, const std::string& value) {
        return bind(index, std::string_view(value));
    }
    DbResult<void> bind(int index, const char* value) {
        return bind(index, std::string_view(value));
    }
    DbResult<void> bind(int index, BorrowedText value);
    DbResult<void> bind(int index, ByteView value);
    DbResult<void> bind(int index, std::nullopt_t);
    template <class T> DbResult<void> bind(int index, const std::optional<T>& value) {
        if (!value)
            return bind(index, std::nullopt);
        return bind(index, *value);
    }

    // Binds ?1, ?2, … in order; the count must match the statement's.
    template <class... A> DbResult<void> bind_all(const A&... args) {
        if (int needed = parameter_count(); needed != int(sizeof...(A)))
            return std::unexpected(DbError::parameter_count(int(sizeof...(A)), needed));
        int index = 0;
        DbResult<void> result;
        ((result = result ? bind(++index, args) : result), ...);
        return result;
    }

    // Advances to the next row: true when a row is ready, false when done.
    DbResult<bool> step();
    // Runs a statement that returns no rows (or whose rows are not wanted).
    DbResult<void> run();

    // Typed column reads of the current row. A NULL or a value of another
    // storage type is a column-type error, never silently converted.
    DbResult<std::int64_t> int64(int col) const;
    DbResult<bool> boolean(int col) const; // any integer other than 0 is true
    DbResult<std::string> text(int col) const;
    DbResult<Bytes> blob(int col) const;
    DbResult<std::optional<std::int64_t>> opt_int64(int col) const;
    DbResult<std::optional<std::string>> opt_text(int col) const;
    bool is_null(int col) const;

    int parameter_count() const;
    sqlite3_stmt* handle() const { return stmt_; }

private:
    friend class Database;
    Statement(Database* db, sqlite3_stmt* stmt, bool* cached_in_use)
        : db_(db), stmt_(stmt), cached_in_use_(cached_in_use) {}
    DbError error() const;
    DbError type_error(int col) const;
    // Binds text the engine copies, or reads in place when `copy` is false.
    DbResult<void> bind_text(int index, std::string_view value, bool copy);
    void release();

    Database* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
    // The cache entry's mark, cleared when done; null: not cached, finalised
    // on destruction.
    bool* cached_in_use_ = nullptr;
};

// The one connection. It is not thread-safe by itself: the owner serialises
// access (the core keeps it behind one mutex).
class Database {
public:
    // Opens (and creates) a file or ":memory:" read-write with URI names,
    // extended result codes, no library-side locking and a 5 s busy time-out.
    static DbResult<std::unique_ptr<Database>> open(const std::string& path);
    ~Database();
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs one batch of statements separated by ";".
    DbResult<void> exec(const std::string& sql);
    // Gives the pages of the connection's cache that no statement uses back
    // to the allocator; they are read and decrypted again when next needed.
    void release_memory();
    // Bytes the connection's page cache holds now. Read from the connection
    // itself, so it counts with the engine's process-wide counting off.
    std::int64_t cache_bytes() const;
    // A fresh statement, finalised when dropped.
    DbResult<Statement> prepare(std::string_view sql);
    // A statement from the cache, prepared on first use. Use for fixed SQL.
    DbResult<Statement> cached(std::string_view sql);

    // Prepares (cached), binds ?1… and runs a statement; answers the number
    // of rows changed.
    template <class... A> DbResult<std::int64_t> execute(std::string_view sql, const A&... args) {
        auto stmt = cached(sql);
        if (!stmt)
            return std::unexpected(stmt.error());
        if (auto bound = stmt->bind_all(args...); !bound)
            return std::unexpected(bound.error());
        if (auto done = stmt->run(); !done)
            return std::unexpected(done.error());
        return changes();
    }

    // Prepares (cached) and binds a query; the caller steps through its rows.
    template <class... A> DbResult<Statement> query(std::string_view sql, const A&... args) {
        auto stmt = cached(sql);
        if (!stmt)
            return std::unexpected(stmt.error());
        if (auto bound = stmt->bind_all(args...); !bound)
            return std::unexpected(bound.error());
        return stmt;
    }

    // Runs a query and maps its first row; absent when there is none.
    template <class Map, class... A>
    auto query_optional(std::string_view sql, Map&& map, const A&... args)
        -> DbResult<std::optional<typename std::invoke_result_t<Map, Statement&>::value_type>> {
        using T = typename std::invoke_result_t<Map, Statement&>::value_type;
        // One named result, filled in place: g++ 12 otherwise warns about an
        // uninitialised optional string on the "no row" path.
        DbResult<std::optional<T>> result{std::in_place};
        auto stmt = query(sql, args...);
        if (!stmt) {
            result = std::unexpected(stmt.error());
            return result;
        }
        auto row = stmt->step();
        if (!row) {
            result = std::unexpected(row.error());
            return result;
        }
        if (*row) {
            auto value = map(*stmt);
            if (!value)
                result = std::unexpected(value.error());
            else
                result->emplace(std::move(*value));
        }
        return result;
    }

    // Runs a query and maps every row; the first row that cannot be read
    // fails the whole list.
    template <class Map, class... A>
    auto query_list(std::string_view sql, Map&& map, const A&... args)
        -> DbResult<std::vector<typename std::invoke_result_t<Map, Statement&>::value_type>> {
        using T = typename std::invoke_result_t<Map, Statement&>::value_type;
        auto stmt = query(sql, args...);
        if (!stmt)
            return std::unexpected(stmt.error());
        std::vector<T> rows;
        for (;;) {
            auto row = stmt->step();
            if (!row)
                return std::unexpected(row.error());
            if (!*row)
                return rows;
            auto value = map(*stmt);
            if (!value)
                return std::unexpected(value.error());
            rows.push_back(std::move(*value));
        }
    }

    // Single-integer query; "no rows" is reported as DbError::no_rows().
    template <class... A> DbResult<std::int64_t> query_int(std::string_view sql, const A&... args) {
        auto value = query_optional(
            sql, [](Statement& s) { return s.int64(0); }, args...);
        if (!value)
            return std::unexpected(value.error());
        if (!*value)
            return std::unexpected(DbError::no_rows());
        return **value;
    }

    std::int64_t last_insert_rowid() const;
    std::int64_t changes() const;
    bool in_transaction() const;
    // The engine's current error as a value.
    DbError last_error() const;
    sqlite3* handle() const { return db_; }

    // While set, a message row inserted gets no full-text entry from the
    // insert trigger (it asks `orvan_fts_deferred()`); the caller gives the
    // rows their entries itself before committing (index_messages, through
    // DeferredFullText). Storing many rows this way is several times faster:
    // the full-text index writes out its pending terms at the end of every
    // statement that writes to it, which the trigger makes every insert.
    void set_fts_deferred(bool deferred) { fts_deferred_ = deferred; }
    bool fts_deferred() const { return fts_deferred_; }

    // The starts of a row's words for the index of word starts, made with
    // the full-text index's own word breaker (also SQL function
    // orvan_word_starts, for the triggers).
    const WordStarts& word_starts() const { return *word_starts_; }

private:
    explicit Database(sqlite3* db) : db_(db) {}
    friend class Statement;

    struct CachedStatement {
        sqlite3_stmt* stmt = nullptr;
        bool in_use = false;
    };
    // Looked up by the text as given, without a copy of it. Only the
    // length and the text's two ends are hashed: a message stored runs some
    // ten statements of several hundred characters each, and hashing all of
    // them every time showed in a sync's profile. Texts that differ only in
    // the middle share a bucket and are told apart by comparing them whole.
    struct SqlHash {
        using is_transparent = void;
        static constexpr std::size_t kEnd = 48;
        std::size_t operator()(std::string_view sql) const noexcept {
            const std::hash<std::string_view> hash;
            if (sql.size() <= 2 * kEnd)
                return hash(sql);
            return hash(sql.substr(0, kEnd)) ^ (hash(sql.substr(sql.size() - kEnd)) * 31) ^
                   (sql.size() * 0x9e3779b97f4a7c15ULL);
        }
    };

    sqlite3* db_;
    std::unordered_map<std::string, CachedStatement, SqlHash, std::equal_to<>> cache_;
    bool fts_deferred_ = false;
    std::unique_ptr<WordStarts> word_starts_;
};

// A transaction that rolls back unless committed. The rollback's own failure
// is ignored: the caller already has the error that made it necessary.
class [[nodiscard]] Transaction {
public:
    // `begin` is the opening statement, such as "BEGIN IMMEDIATE".
    static DbResult<Transaction> begin(Database& db, const char* begin = "BEGIN IMMEDIATE");
    Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
    Transaction& operator=(Transaction&&) = delete;
    ~Transaction();
    DbResult<void> commit();

private:
    explicit Transaction(Database* db) : db_(db) {}
    Database* db_;
};

} // namespace orvan::store
