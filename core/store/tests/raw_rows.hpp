/*
 * Gives tests a fixture whose helpers insert folders, threads, messages and attachments directly
 * and return the new row id. Those ids link the rows: a message takes the ids of its account,
 * folder and thread, and an attachment takes the id of its message. A failed insert is recorded as
 * a test failure, but the helper still returns last_insert_rowid, so the id means something only
 * when the insert succeeded.
 */
#pragma once

// Rows written with plain SQL, for tests of operations that only read or
// move what is already stored.

#include "test_db.hpp"

#include <cstdint>
#include <optional>
#include <string>

// Rows are described with designated initialisers naming only the fields a
// test cares about; the rest keep their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace orvan::store::test {

class RawRowsTest : public StoreTest {
protected:
    std::int64_t folder(std::int64_t account, const std::string& remote, std::int64_t sort = 0,
                        int is_protected = 0, std::optional<std::int64_t> parent = std::nullopt) {
        // ?2 is bound once and used twice, so the display name equals the remote name.
        auto r =
            db().execute("INSERT INTO folder(account_id, remote_name, display_name, "
                         "sort_order, is_protected, parent_id) VALUES (?1, ?2, ?2, ?3, ?4, ?5)",
                         account, remote, sort, is_protected, parent);
        EXPECT_TRUE(r) << r.error().text();
        return db().last_insert_rowid();
    }

    std::int64_t thread(std::int64_t account) {
        auto r = db().execute("INSERT INTO thread(account_id) VALUES (?1)", account);
        EXPECT_TRUE(r) << r.error().text();
        return db().last_insert_rowid();
    }

    // The ids default to 0 and have to be set to rows the test has made, wherever the link
    // matters. The other defaults describe a plain message that is not orphaned and has no stored
    // raw or HTML reference.
    struct Msg {
        std::int64_t account = 0;
        std::int64_t folder = 0;
        std::int64_t thread = 0;
        std::int64_t uid = 0;
        std::int64_t uidvalidity = 1;
        std::string body;
        bool orphaned = false;
        std::optional<std::string> raw_ref;
        std::optional<std::string> html_ref;
        std::int64_t flags = 1;
        std::int64_t received_at = 1000;
    };

    std::int64_t message(const Msg& m) {
        // Counting up before the insert gives every message its own uuid, raw-1, raw-2 and so on,
        // so two messages with equal fields do not share one.
        ++serial_;
        auto r = db().execute(
            "INSERT INTO message(uuid, account_id, folder_id, uid, uidvalidity, body_text, "
            "orphaned, raw_ref, body_html_ref, thread_id, flags, received_at, created_at, "
            "updated_at) VALUES (?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,1,1)",
            "raw-" + std::to_string(serial_), m.account, m.folder, m.uid, m.uidvalidity, m.body,
            m.orphaned, m.raw_ref, m.html_ref, m.thread, m.flags, m.received_at);
        EXPECT_TRUE(r) << r.error().text();
        return db().last_insert_rowid();
    }

    std::int64_t attachment(std::int64_t message_id, std::int64_t size,
                            const std::string& blob_ref = "") {
        auto r = db().execute(
            "INSERT INTO attachment(message_id, filename, size, blob_ref) VALUES (?1,'a',?2,?3)",
            message_id, size, blob_ref);
        EXPECT_TRUE(r) << r.error().text();
        return db().last_insert_rowid();
    }

    // The query must yield a single number, such as a COUNT.
    std::int64_t count(const std::string& sql) { return scalar(db(), sql); }

    int serial_ = 0;
};

} // namespace orvan::store::test
