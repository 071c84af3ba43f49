#include "store/database.hpp"

#include "store/engine_memory.hpp"
#include "store/tokenize.hpp"

#include <sqlite3.h>

#include <cassert>
#include <utility>

namespace orvan::store {

namespace {

constexpr int kBusyTimeoutMs = 5000;
constexpr std::size_t kMaxCachedStatements = 256;

const char* storage_name(int type) {
    switch (type) {
    case SQLITE_INTEGER:
        return "Integer";
    case SQLITE_FLOAT:
        return "Real";
    case SQLITE_TEXT:
        return "Text";
    case SQLITE_BLOB:
        return "Blob";
    default:
        return "Null";
    }
}

} // namespace

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)),
      cached_in_use_(std::exchange(other.cached_in_use_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        release();
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
        cached_in_use_ = std::exchange(other.cached_in_use_, nullptr);
    }
    return *this;
}

Statement::~Statement() {
    release();
}

void Statement::release() {
    if (!stmt_)
        return;
    if (!cached_in_use_) {
        sqlite3_finalize(stmt_);
    } else {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        *std::exchange(cached_in_use_, nullptr) = false;
    }
    stmt_ = nullptr;
}

DbError Statement::error() const {
    return db_->last_error();
}

DbResult<void> Statement::bind(int index, std::int64_t value) {
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK)
        return std::unexpected(error());
    return {};
}

// The engine binds NULL for a null pointer whatever the length, and an empty
// view may well have one: empty values get a pointer of their own.
constexpr char kEmptyValue[1] = {};

DbResult<void> Statement::bind_text(int index, std::string_view value, bool copy) {
    const char* data = value.empty() ? kEmptyValue : value.data();
    if (sqlite3_bind_text64(stmt_, index, data, value.size(),
                            copy ? SQLITE_TRANSIENT : SQLITE_STATIC, SQLITE_UTF8) != SQLITE_OK)
        return std::unexpected(error());
    return {};
}

DbResult<void> Statement::bind(int index, std::string_view value) {
    return bind_text(index, value, true);
}

DbResult<void> Statement::bind(int index, BorrowedText value) {
    return bind_text(index, value.text, false);
}

DbResult<void> Statement::bind(int index, ByteView value) {
    const void* data = value.empty() ? kEmptyValue : static_cast<const void*>(value.data());
    if (sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT) != SQLITE_OK)
        return std::unexpected(error());
    return {};
}

DbResult<void> Statement::bind(int index, std::nullopt_t) {
    if (sqlite3_bind_null(stmt_, index) != SQLITE_OK)
        return std::unexpected(error());
    return {};
}

int Statement::parameter_count() const {
    return sqlite3_bind_parameter_count(stmt_);
}

DbResult<bool> Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    // Reset so the error stays the statement's own and the statement can be
    // reused from the cache.
    auto err =
        DbError::engine(sqlite3_extended_errcode(db_->handle()), sqlite3_errmsg(db_->handle()));
    sqlite3_reset(stmt_);
    return std::unexpected(std::move(err));
}

DbResult<void> Statement::run() {
    for (;;) {
        auto row = step();
        if (!row)
            return std::unexpected(row.error());
        if (!*row)
            return {};
    }
}

DbError Statement::type_error(int col) const {
    const char* name = sqlite3_column_name(stmt_, col);
    return DbError::column_type(col, name ? name : "",
                                storage_name(sqlite3_column_type(stmt_, col)));
}

bool Statement::is_null(int col) const {
    return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

DbResult<std::int64_t> Statement::int64(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_INTEGER)
        return std::unexpected(type_error(col));
    return sqlite3_column_int64(stmt_, col);
}

DbResult<bool> Statement::boolean(int col) const {
    auto v = int64(col);
    if (!v)
        return std::unexpected(v.error());
    return *v != 0;
}

DbResult<std::string> Statement::text(int col) const {
    if (sqlite3_column_type(stmt_, col) != SQLITE_TEXT)
        return std::unexpected(type_error(col));
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    return std::string(p ? p : "", std::size_t(n));
}

DbResult<Bytes> Statement::blob(int col) const {
    int type = sqlite3_column_type(stmt_, col);
    if (type != SQLITE_BLOB && type != SQLITE_TEXT)
        return std::unexpected(type_error(col));
    auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, col));
    int n = sqlite3_column_bytes(stmt_, col);
    return p ? Bytes(p, p + n) : Bytes();
}

DbResult<std::optional<std::int64_t>> Statement::opt_int64(int col) const {
    if (is_null(col))
        return std::nullopt;
    auto v = int64(col);
    if (!v)
        return std::unexpected(v.error());
    return *v;
}

DbResult<std::optional<std::string>> Statement::opt_text(int col) const {
    if (is_null(col))
        return std::nullopt;
    auto v = text(col);
    if (!v)
        return std::unexpected(v.error());
    return std::move(*v);
}

// ---- Database ----

namespace {

// The text of a function's argument as it lies; NULL counts as empty.
std::string_view text_argument(sqlite3_value* value) {
    const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(value));
    return text ? std::string_view(text, static_cast<std::size_t>(sqlite3_value_bytes(value)))
                : std::string_view();
}

// The engine counts every allocation under one process-wide lock unless told
// not to before it starts; nothing here reads the counts, and an insert of a
// message makes some hundred allocations, which go through the memory
// functions of engine_memory. Once the engine runs (another
// part of the process opened a database first) the call is refused and
// changes nothing.
void configure_engine_once() {
    static const bool configured = [] {
        use_engine_memory();
        (void)sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
        return true;
    }();
    (void)configured;
}

} // namespace

DbResult<std::unique_ptr<Database>> Database::open(const std::string& path) {
    configure_engine_once();
    sqlite3* raw = nullptr;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    if (rc != SQLITE_OK) {
        DbError err = raw ? DbError::engine(sqlite3_extended_errcode(raw), sqlite3_errmsg(raw))
                          : DbError::engine(rc, sqlite3_errstr(rc));
        sqlite3_close_v2(raw);
        return std::unexpected(std::move(err));
    }
    std::unique_ptr<Database> db(new Database(raw));
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, kBusyTimeoutMs);
    // Asked by the message insert trigger; innocuous, so the schema may use
    // it whatever the trusted-schema setting.
    auto deferred = [](sqlite3_context* context, int, sqlite3_value**) {
        const auto* self = static_cast<const Database*>(sqlite3_user_data(context));
        sqlite3_result_int(context, self->fts_deferred() ? 1 : 0);
    };
    rc = sqlite3_create_function_v2(raw, "orvan_fts_deferred", 0, SQLITE_UTF8 | SQLITE_INNOCUOUS,
                                    db.get(), deferred, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return std::unexpected(db->last_error());
    // The index words of a message row that does not hold them (subject,
    // sender, recipients, body; NULL counts as empty): what the full-text
    // triggers give the index for such a row, to add it or to take it out.
    auto tokens = [](sqlite3_context* context, int, sqlite3_value** args) {
        auto field = [&](int i) { return text_argument(args[i]); };
        const std::string words = message_fts_tokens(field(0), field(1), field(2), field(3));
        sqlite3_result_text64(context, words.data(), words.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    };
    rc = sqlite3_create_function_v2(raw, "orvan_fts_tokens", 4,
                                    SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                    tokens, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return std::unexpected(db->last_error());
    auto word_starts = WordStarts::create(raw);
    if (!word_starts)
        return std::unexpected(word_starts.error());
    db->word_starts_ = std::move(*word_starts);
    // The word starts of a message row (subject, snippet, the index words
    // it keeps, sender, recipients, body; NULL counts as empty): what the
    // triggers give the index of word starts for the row, from the words its
    // full-text entry has.
    auto starts = [](sqlite3_context* context, int, sqlite3_value** args) {
        auto field = [&](int i) { return text_argument(args[i]); };
        const auto* self = static_cast<const Database*>(sqlite3_user_data(context));
        std::string made;
        std::string_view words = field(2);
        auto kind = WordStarts::Words::Kept;
        if (words.empty()) {
            made = message_fts_tokens(field(0), field(3), field(4), field(5));
            words = made;
            kind = WordStarts::Words::Made;
        }
        const std::string out = self->word_starts().of_row(field(0), field(1), words, kind);
        sqlite3_result_text64(context, out.data(), out.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    };
    rc = sqlite3_create_function_v2(raw, "orvan_word_starts", 6,
                                    SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, db.get(),
                                    starts, nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return std::unexpected(db->last_error());
    return db;
}

Database::~Database() {
    for (auto& [sql, cached] : cache_)
        sqlite3_finalize(cached.stmt);
    word_starts_.reset();
    sqlite3_close_v2(db_);
}

DbError Database::last_error() const {
    return DbError::engine(sqlite3_extended_errcode(db_), sqlite3_errmsg(db_));
}

void Database::release_memory() {
    (void)sqlite3_db_release_memory(db_);
}

std::int64_t Database::cache_bytes() const {
    int current = 0;
    int highest = 0;
    if (sqlite3_db_status(db_, SQLITE_DBSTATUS_CACHE_USED, &current, &highest, 0) != SQLITE_OK)
        return 0;
    return current;
}

DbResult<void> Database::exec(const std::string& sql) {
    char* message = nullptr;
    int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    if (rc != SQLITE_OK) {
        std::string text = message ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        return std::unexpected(DbError::engine(sqlite3_extended_errcode(db_), std::move(text)));
    }
    return {};
}

DbResult<Statement> Database::prepare(std::string_view sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), int(sql.size()), 0, &stmt, nullptr) != SQLITE_OK)
        return std::unexpected(last_error());
    if (!stmt) // only white space or a comment
        return std::unexpected(DbError::engine(SQLITE_MISUSE, "empty statement"));
    return Statement(this, stmt, nullptr);
}

DbResult<Statement> Database::cached(std::string_view sql) {
    auto it = cache_.find(sql);
    if (it != cache_.end() && !it->second.in_use) {
        it->second.in_use = true;
        return Statement(this, it->second.stmt, &it->second.in_use);
    }
    // A nested use of SQL in use prepares its own copy instead of sharing
    // one cursor; a bound on the cache keeps statements built from varying
    // text (lists of ids, say) from piling up for the life of the
    // connection. Both copies are finalised when done.
    const bool keep = it == cache_.end() && cache_.size() < kMaxCachedStatements;
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v3(db_, sql.data(), int(sql.size()), keep ? SQLITE_PREPARE_PERSISTENT : 0,
                           &stmt, nullptr) != SQLITE_OK)
        return std::unexpected(last_error());
    if (!stmt)
        return std::unexpected(DbError::engine(SQLITE_MISUSE, "empty statement"));
    if (!keep)
        return Statement(this, stmt, nullptr);
    auto added = cache_.emplace(std::string(sql), CachedStatement{stmt, true}).first;
    return Statement(this, stmt, &added->second.in_use);
}

std::int64_t Database::last_insert_rowid() const {
    return sqlite3_last_insert_rowid(db_);
}
std::int64_t Database::changes() const {
    return sqlite3_changes64(db_);
}
bool Database::in_transaction() const {
    return sqlite3_get_autocommit(db_) == 0;
}

// ---- Transaction ----

DbResult<Transaction> Transaction::begin(Database& db, const char* begin) {
    if (auto r = db.exec(begin); !r)
        return std::unexpected(r.error());
    return Transaction(&db);
}

Transaction::~Transaction() {
    if (db_ && db_->in_transaction())
        (void)db_->exec("ROLLBACK");
}

DbResult<void> Transaction::commit() {
    assert(db_);
    auto r = db_->exec("COMMIT");
    if (r)
        db_ = nullptr;
    return r;
}

} // namespace orvan::store
