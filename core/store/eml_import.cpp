#include "store/eml_import.hpp"

#include "common/try.hpp"
#include "common/ulid.hpp"
#include "store/messages.hpp"

#include <string>
#include <utility>

namespace orvan::store {

StoreResult<std::int64_t> next_local_uid(Database& db, std::int64_t account_id) {
    return TRY(db.query_int(kNextLocalUidSql, account_id));
}

StoreResult<std::int64_t> import_eml_message(Database& db, std::int64_t account_id,
                                             std::int64_t folder_id, std::string_view raw) {
    NewMessage m = TRY(read_eml_message(raw));
    auto uuid = new_ulid();
    if (!uuid)
        return std::unexpected(StoreError::io(uuid.error().text()));
    m.uuid = std::move(*uuid);
    m.account_id = account_id;
    m.folder_id = folder_id;

    // A failure is reported: guessing a UID could land on another import and
    // overwrite its flags.
    m.uid = TRY(next_local_uid(db, account_id));

    auto outcome = TRY(upsert_message(db, m));
    return outcome.id;
}

} // namespace orvan::store
