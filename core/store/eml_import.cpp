#include "store/eml_import.hpp"

#include "common/try.hpp"
#include "common/ulid.hpp"
#include "store/messages.hpp"

#include <string>
#include <utility>

namespace orvan::store {

StoreResult<std::int64_t> import_eml_message(Database& db, std::int64_t account_id,
                                             std::int64_t folder_id, std::string_view raw) {
    NewMessage m = TRY(read_eml_message(raw));
    auto uuid = new_ulid();
    if (!uuid)
        return std::unexpected(StoreError::io(uuid.error().text()));
    m.uuid = std::move(*uuid);
    m.account_id = account_id;
    m.folder_id = folder_id;

    // The next local UID of the account, below every one handed out so far.
    // A failure is reported: guessing a UID could land on another import and
    // overwrite its flags.
    m.uid = TRY(db.query_int(
        "SELECT MIN(0, COALESCE(MIN(uid), 0)) - 1 FROM message WHERE account_id = ?1", account_id));

    auto outcome = TRY(upsert_message(db, m));
    return outcome.id;
}

} // namespace orvan::store
