/*
 * Words the database layer's own refusals, which carry code 0 because no engine result stands
 * behind them, and renders a StoreError as its kind's prefix plus payload.
 */
#include "store/error.hpp"

#include <string>

namespace orvan::store {

DbError DbError::parameter_count(int got, int needed) {
    return DbError(Kind::ParameterCount, 0,
                   "Wrong number of parameters passed to query. Got " + std::to_string(got) +
                       ", needed " + std::to_string(needed));
}

// The views are copied into the message, so they need not outlive the call.
DbError DbError::column_type(int index, std::string_view name, std::string_view stored) {
    return DbError(Kind::ColumnType, 0,
                   "Invalid column type " + std::string(stored) +
                       " at index: " + std::to_string(index) + ", name: " + std::string(name));
}

DbError DbError::out_of_range(int index, std::int64_t value) {
    return DbError(Kind::OutOfRange, 0,
                   "Integer " + std::to_string(value) + " out of range at index " +
                       std::to_string(index));
}

// An Sql error keeps its message in db_ and leaves detail_ empty; not_found("folder 7") gives "not
// found: folder 7".
std::string StoreError::text() const {
    switch (kind_) {
    case Kind::Sql:
        return "sql: " + db_.text();
    case Kind::Io:
        return "io: " + detail_;
    case Kind::Crypto:
        return "crypto: " + detail_;
    case Kind::NotFound:
        return "not found: " + detail_;
    case Kind::Config:
        return "config: " + detail_;
    }
    // Reached only if kind_ matches no case above.
    return detail_;
}

} // namespace orvan::store
