#pragma once

#include "crypto/error.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

namespace orvan::store {

// What went wrong in the database access layer: either the engine reported a
// failure (extended result code plus its message) or the layer itself refused
// something before or after talking to the engine.
class [[nodiscard]] DbError {
public:
    enum class Kind {
        Engine,               // the engine's extended result code and message
        NoRows,               // a single-row query found no row
        InvalidParameterName, // also carries the migration runner's own message
        ParameterCount,
        ColumnType,
        OutOfRange,
    };

    static DbError engine(int code, std::string message) {
        return DbError(Kind::Engine, code, std::move(message));
    }
    static DbError no_rows() { return DbError(Kind::NoRows, 0, "Query returned no rows"); }
    static DbError invalid_parameter_name(const std::string& name) {
        return DbError(Kind::InvalidParameterName, 0, "Invalid parameter name: " + name);
    }
    static DbError parameter_count(int got, int needed);
    static DbError column_type(int index, std::string_view name, std::string_view stored);
    static DbError out_of_range(int index, std::int64_t value);

    Kind kind() const { return kind_; }
    // The engine's extended result code; 0 for the layer's own conditions.
    int code() const { return code_; }
    bool is_no_rows() const { return kind_ == Kind::NoRows; }
    const std::string& text() const { return text_; }

private:
    DbError(Kind kind, int code, std::string text)
        : kind_(kind), code_(code), text_(std::move(text)) {}
    Kind kind_;
    int code_;
    std::string text_;
};

// The error of every store operation. text() is what the user sees behind the
// core's own prefix.
class [[nodiscard]] StoreError {
public:
    enum class Kind { Sql, Io, Crypto, NotFound, Config };

    StoreError(DbError db) : kind_(Kind::Sql), db_(std::move(db)) {}
    StoreError(crypto::CryptoError crypto)
        : kind_(Kind::Crypto), db_(DbError::no_rows()), detail_(crypto.text()),
          crypto_(std::move(crypto)) {}
    static StoreError io(std::string detail) { return StoreError(Kind::Io, std::move(detail)); }
    static StoreError not_found(std::string detail) {
        return StoreError(Kind::NotFound, std::move(detail));
    }
    static StoreError config(std::string detail) {
        return StoreError(Kind::Config, std::move(detail));
    }

    Kind kind() const { return kind_; }
    bool is_sql() const { return kind_ == Kind::Sql; }
    bool is_io() const { return kind_ == Kind::Io; }
    bool is_crypto() const { return kind_ == Kind::Crypto; }
    bool is_not_found() const { return kind_ == Kind::NotFound; }
    bool is_config() const { return kind_ == Kind::Config; }
    // The database error of an Sql error; a default "no rows" value otherwise.
    const DbError& db() const { return db_; }
    // The wrapped error of a Crypto error.
    const std::optional<crypto::CryptoError>& crypto() const { return crypto_; }
    // The payload text without the kind's prefix.
    const std::string& detail() const { return kind_ == Kind::Sql ? db_.text() : detail_; }
    std::string text() const;

private:
    StoreError(Kind kind, std::string detail)
        : kind_(kind), db_(DbError::no_rows()), detail_(std::move(detail)) {}
    Kind kind_;
    DbError db_;
    std::string detail_;
    std::optional<crypto::CryptoError> crypto_;
};

template <class T> using StoreResult = std::expected<T, StoreError>;
template <class T> using DbResult = std::expected<T, DbError>;

} // namespace orvan::store
