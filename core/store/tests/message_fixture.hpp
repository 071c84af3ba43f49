#pragma once

#include "store/threading.hpp"
#include "test_db.hpp"

#include <string>

namespace orvan::store::test {

// A store with one account and folders, and a short way to write messages.
class MessageStoreTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        account_ = add_account("acct-1");
        inbox_ = add_folder(account_, "INBOX");
    }

    std::int64_t add_folder(std::int64_t account, const std::string& name) {
        auto r = db().execute(
            "INSERT INTO folder(account_id, remote_name, display_name) VALUES (?1, ?2, ?2)",
            account, name);
        EXPECT_TRUE(r) << r.error().text();
        return db().last_insert_rowid();
    }

    // A message with a unique uuid and UID in the inbox.
    NewMessage message(const std::string& subject = "Hello") {
        NewMessage m;
        ++counter_;
        m.uuid = "uuid-" + std::to_string(counter_);
        m.account_id = account_;
        m.folder_id = inbox_;
        m.uid = counter_;
        m.uidvalidity = 1;
        m.message_id = "<m" + std::to_string(counter_) + "@x>";
        m.subject = subject;
        m.from_text = "Alice <alice@example.com>";
        m.recipients = "bob@example.com";
        m.body_text = "body " + std::to_string(counter_);
        m.received_at = 1000 * counter_;
        m.size = 100;
        m.body_complete = true;
        return m;
    }

    // Upserts and answers the new row's id, failing the test otherwise.
    std::int64_t insert(const NewMessage& m) {
        auto r = upsert_message(db(), m);
        EXPECT_TRUE(r) << r.error().text();
        if (!r)
            return -1;
        EXPECT_TRUE(r->is_inserted());
        return r->id;
    }

    std::int64_t thread_of(std::int64_t message_id) {
        return scalar(db(),
                      "SELECT thread_id FROM message WHERE id = " + std::to_string(message_id));
    }

    std::int64_t account_ = 0;
    std::int64_t inbox_ = 0;
    std::int64_t counter_ = 0;
};

} // namespace orvan::store::test
