/*
 * Runs the outbox queries against a test database and checks which rows are due, who may send them
 * and how an attempt ends. Tests seed rows with plain SQL where they need a free choice of state
 * and times, call the store functions, then read the row back through find_outbox_item. A claim
 * moves a waiting row to Sending, adds one to attempts and writes the end of its lease into
 * next_retry_at. The attempt number it returns is what the holder must later show to finish or
 * release the row. Cancelling works only on a row that nobody is sending.
 */
#include "store/outbox.hpp"
#include "test_db.hpp"

#include <gtest/gtest.h>

using namespace orvan;
using namespace orvan::store;
using namespace orvan::store::test;

namespace {

// The store calls take the current time as an argument, so a fixed value lets the tests stand
// exactly on a boundary: a row scheduled at kNow is due, one at kNow + 1 is not.
constexpr std::int64_t kNow = 1'000'000;

class OutboxTest : public StoreTest {
protected:
    // Takes the state as text, not as an OutboxState, so that a test can store a state the enum
    // does not know. It leaves attempts to the column default, which the first claim turns into 1.
    // A failed insert is recorded with EXPECT because gtest's ASSERT macros cannot be used in a
    // function that returns a value.
    std::int64_t row(std::int64_t account, const std::string& state,
                     std::optional<std::int64_t> scheduled, std::optional<std::int64_t> retry) {
        auto r = db().execute("INSERT INTO outbox(account_id, mime_ref, state, scheduled_at, "
                              "next_retry_at) VALUES (?1, 'ref', ?2, ?3, ?4)",
                              account, state, scheduled, retry);
        EXPECT_TRUE(r) << r.error().text();
        return db().last_insert_rowid();
    }
    // Keeps the order of the items, so comparing the result checks sorting as well as membership.
    static std::vector<std::int64_t> ids(const std::vector<OutboxItem>& items) {
        std::vector<std::int64_t> out;
        for (auto& i : items)
            out.push_back(i.id);
        return out;
    }
};

} // namespace

TEST_F(OutboxTest, DueRowsAreQueuedOrRetryingWithBothTimesPassed) {
    auto account = add_account();
    struct Case {
        const char* what;
        const char* state;
        std::optional<std::int64_t> scheduled;
        std::optional<std::int64_t> retry;
        bool due;
    };
    // A missing time counts as passed, and both times must have passed. With scheduled_at at kNow
    // - 5 and next_retry_at at kNow + 1 the row still waits, and the same holds with the roles
    // swapped.
    const Case cases[] = {
        {"queued, no times", "queued", std::nullopt, std::nullopt, true},
        {"scheduled exactly now", "queued", kNow, std::nullopt, true},
        {"scheduled later", "queued", kNow + 1, std::nullopt, false},
        {"retry later despite past schedule", "retrying", kNow - 5, kNow + 1, false},
        {"retrying without a retry time", "retrying", std::nullopt, std::nullopt, true},
        {"retry passed but scheduled later", "retrying", kNow + 1, kNow - 1, false},
        {"both passed", "retrying", kNow - 1, kNow, true},
        {"draft", "draft", std::nullopt, std::nullopt, false},
        {"sending", "sending", std::nullopt, std::nullopt, false},
        {"sent", "sent", std::nullopt, std::nullopt, false},
        {"failed", "failed", std::nullopt, std::nullopt, false},
        {"unknown state", "paused", std::nullopt, std::nullopt, false},
    };
    // Rows are inserted one by one, so these ids are already ascending, the order in which the
    // list returns them. Four of the twelve cases end up here, far below the limit of 100, so the
    // limit hides nothing.
    std::vector<std::int64_t> want;
    for (const auto& c : cases) {
        auto id = row(account, c.state, c.scheduled, c.retry);
        if (c.due)
            want.push_back(id);
    }
    EXPECT_EQ(ids(list_due_outbox_items(db(), kNow, 100).value()), want);
}

// The ids alternate between accounts as one, two, one. Sorting by account first would return the
// two rows of account one; id order with a limit of 2 returns one row of each.
TEST_F(OutboxTest, DueRowsOfAllAccountsComeInIdOrderUpToTheLimit) {
    auto one = add_account("one");
    auto two = add_account("two");
    auto a = row(one, "queued", std::nullopt, std::nullopt);
    auto b = row(two, "queued", std::nullopt, std::nullopt);
    row(one, "queued", std::nullopt, std::nullopt);
    EXPECT_EQ(ids(list_due_outbox_items(db(), kNow, 2).value()), (std::vector{a, b}));
}

TEST_F(OutboxTest, ClaimingMakesOneRunTheOnlySender) {
    auto account = add_account();
    auto a = row(account, "queued", std::nullopt, std::nullopt);
    auto b = row(account, "retrying", std::nullopt, kNow - 1);
    auto later = row(account, "queued", kNow + 1, std::nullopt);
    // A claim stores this as next_retry_at, which in the Sending state means the end of the lease
    // and not a time to retry.
    constexpr std::int64_t kLease = kNow + 600'000;

    // Two runs that both read the due rows before either marks one.
    auto first_run = list_due_outbox_items(db(), kNow, 10).value();
    // Listing changes nothing, so both runs see the same ids. Only the claim decides which of them
    // sends.
    auto second_run = list_due_outbox_items(db(), kNow, 10).value();
    EXPECT_EQ(ids(first_run), ids(second_run));
    // The value is the number of the new attempt. The second claim finds the row in Sending and
    // succeeds as a query but yields no number, which tells that run to leave the row alone.
    EXPECT_EQ(claim_outbox_item(db(), a, kNow, kLease).value(), 1);
    EXPECT_EQ(claim_outbox_item(db(), a, kNow, kLease).value(), std::nullopt);
    // The claim checks the times itself and does not rely on the caller having listed the row as
    // due; this one is scheduled for kNow + 1.
    EXPECT_EQ(claim_outbox_item(db(), later, kNow, kLease).value(), std::nullopt);
    auto claimed = find_outbox_item(db(), a).value();
    EXPECT_EQ(claimed->state, OutboxState::Sending);
    EXPECT_EQ(claimed->attempts, 1);
    EXPECT_EQ(claimed->next_retry_at, kLease);

    // The user's "send now" ignores the times but not the state.
    EXPECT_EQ(claim_waiting_outbox_item(db(), later, kLease).value(), 1);
    EXPECT_EQ(claim_waiting_outbox_item(db(), later, kLease).value(), std::nullopt);
    EXPECT_EQ(claim_waiting_outbox_item(db(), a, kLease).value(), std::nullopt);
    // Starting from 3 shows that the claim counts on from the stored attempts: it returns 4, not
    // 1.
    db().execute("UPDATE outbox SET attempts = 3 WHERE id = ?1", b).value();
    EXPECT_EQ(claim_outbox_item(db(), b, kNow, kLease).value(), 4);
}

// Three older rows of account one would fill a limit of 2 by themselves. The account filter must
// therefore apply before the limit, or account two would get an empty list.
TEST_F(OutboxTest, OneAccountsDueRowsAreNotCrowdedOutByAnother) {
    auto one = add_account("one");
    auto two = add_account("two");
    for (int i = 0; i < 3; ++i)
        row(one, "queued", std::nullopt, std::nullopt);
    auto mine = row(two, "queued", std::nullopt, std::nullopt);
    EXPECT_EQ(ids(list_due_outbox_items_of_account(db(), two, kNow, 2).value()),
              (std::vector{mine}));
}

TEST_F(OutboxTest, AnAttemptWritesItsEndOnlyWhileItHoldsTheRow) {
    auto account = add_account();
    auto a = row(account, "queued", std::nullopt, std::nullopt);
    // The lease ends at kNow + 10, and the checks below step across that moment.
    ASSERT_EQ(claim_outbox_item(db(), a, kNow, kNow + 10).value(), 1);

    // Nothing is stalled before the lease ends.
    EXPECT_TRUE(list_stalled_outbox_items(db(), std::nullopt, kNow + 10).value().empty());
    // The end itself still belongs to the holder: at kNow + 10 nothing is stalled, at kNow + 11
    // the row is. Passing an account narrows the list, while nullopt looks at all of them.
    auto stalled = list_stalled_outbox_items(db(), account, kNow + 11).value();
    ASSERT_EQ(ids(stalled), (std::vector{a}));
    EXPECT_TRUE(list_stalled_outbox_items(db(), account + 1, kNow + 11).value().empty());
    // Releasing tests the lease again, so a row that was listed too early or has a running lease
    // stays with its holder.
    EXPECT_FALSE(
        release_stalled_outbox_item(db(), a, 1, kNow + 10, OutboxState::Retrying, "gone", kNow + 60)
            .value());
    EXPECT_TRUE(
        release_stalled_outbox_item(db(), a, 1, kNow + 11, OutboxState::Retrying, "gone", kNow + 60)
            .value());
    auto released = find_outbox_item(db(), a).value();
    EXPECT_EQ(released->state, OutboxState::Retrying);
    EXPECT_EQ(released->last_error, "gone");
    EXPECT_EQ(released->next_retry_at, kNow + 60);

    // The first attempt reports late: the row is no longer its own.
    EXPECT_FALSE(finish_outbox_attempt(db(), a, 1, OutboxState::Sent, std::nullopt, std::nullopt, 7)
                     .value());
    // A retry time equal to now is due, so the claim at kNow + 60 succeeds. The release left
    // attempts at 1, which makes this attempt 2.
    ASSERT_EQ(claim_outbox_item(db(), a, kNow + 60, kNow + 100).value(), 2);
    // The row is in Sending again, so a check of the state alone would accept this late report.
    // The attempt number 1 against the stored 2 is what turns it away.
    EXPECT_FALSE(finish_outbox_attempt(db(), a, 1, OutboxState::Sent, std::nullopt, std::nullopt, 7)
                     .value());
    EXPECT_TRUE(finish_outbox_attempt(db(), a, 2, OutboxState::Sent, std::nullopt, std::nullopt, 7)
                    .value());
    auto sent = find_outbox_item(db(), a).value();
    EXPECT_EQ(sent->state, OutboxState::Sent);
    EXPECT_EQ(sent->attempts, 2);
    // Finishing without a retry time also clears the lease end that the claim had left in this
    // column.
    EXPECT_EQ(sent->next_retry_at, std::nullopt);
    EXPECT_EQ(sent->sent_message_id, 7);
}

TEST_F(OutboxTest, CancelWithdrawsOnlyAWaitingRow) {
    auto account = add_account();
    // The retry time lies ahead, which does not matter here: cancelling looks at the state and not
    // at the times.
    auto waiting = row(account, "retrying", std::nullopt, kNow + 5);
    db().execute("UPDATE outbox SET attempts = 2 WHERE id = ?1", waiting).value();
    auto busy = row(account, "sending", std::nullopt, kNow + 5);
    EXPECT_TRUE(cancel_waiting_outbox_item(db(), waiting, "cancelled").value());
    // The first cancel moved the row to Failed, so it no longer waits and a repeated cancel
    // reports false instead of an error.
    EXPECT_FALSE(cancel_waiting_outbox_item(db(), waiting, "cancelled").value());
    EXPECT_FALSE(cancel_waiting_outbox_item(db(), busy, "cancelled").value());
    auto item = find_outbox_item(db(), waiting).value();
    EXPECT_EQ(item->state, OutboxState::Failed);
    EXPECT_EQ(item->attempts, 2);
    EXPECT_EQ(item->next_retry_at, std::nullopt);
    EXPECT_EQ(item->last_error, "cancelled");
    EXPECT_EQ(find_outbox_item(db(), busy).value()->state, OutboxState::Sending);
}

TEST_F(OutboxTest, InsertListCountAndUpdate) {
    auto account = add_account();
    auto other = add_account("other");
    auto first =
        insert_outbox_item(db(), account, std::nullopt, "1/aa/bb/x.zst", "[\"a@b\"]", std::nullopt)
            .value();
    // The last argument is the scheduled time; the row above passes none and is free to go at
    // once.
    auto second = insert_outbox_item(db(), account, std::nullopt, "r2", "[]", 5000).value();
    insert_outbox_item(db(), other, std::nullopt, "r3", "[]", std::nullopt).value();

    auto item = find_outbox_item(db(), first).value();
    ASSERT_TRUE(item);
    EXPECT_EQ(item->state, OutboxState::Queued);
    EXPECT_EQ(item->attempts, 0);
    EXPECT_EQ(item->mime_ref, "1/aa/bb/x.zst");
    EXPECT_EQ(item->recipients_json, "[\"a@b\"]");
    EXPECT_EQ(item->scheduled_at, std::nullopt);
    EXPECT_EQ(item->last_error, std::nullopt);
    EXPECT_EQ(find_outbox_item(db(), second).value()->scheduled_at, 5000);
    // An unknown id is a successful lookup with an empty result, not an error.
    EXPECT_EQ(find_outbox_item(db(), 9999).value(), std::nullopt);

    // The numbers are offset and limit, and the newest row comes first: offset 0 gives the second
    // insert, offset 1 the first. The row of the other account shows up neither here nor in the
    // count.
    EXPECT_EQ(ids(list_outbox_items(db(), account, 0, 1).value()), (std::vector{second}));
    EXPECT_EQ(ids(list_outbox_items(db(), account, 1, 10).value()), (std::vector{first}));
    EXPECT_EQ(count_outbox_items(db(), account).value(), 2);
    EXPECT_EQ(count_outbox_items(db(), 9999).value(), 0);

    // The result is the number of rows changed, so an id that does not exist gives 0 further down.
    // Unlike finishing an attempt, this update asks for no attempt number and sets the count it is
    // given.
    EXPECT_EQ(
        update_outbox_state(db(), first, OutboxState::Retrying, 2, "535 auth", kNow, 77).value(),
        1);
    item = find_outbox_item(db(), first).value();
    EXPECT_EQ(item->state, OutboxState::Retrying);
    EXPECT_EQ(item->attempts, 2);
    EXPECT_EQ(item->last_error, "535 auth");
    EXPECT_EQ(item->next_retry_at, kNow);
    EXPECT_EQ(item->sent_message_id, 77);
    // Absent values clear what was stored; the rest of the row stays.
    EXPECT_EQ(update_outbox_state(db(), first, OutboxState::Sending, 3, std::nullopt, std::nullopt,
                                  std::nullopt)
                  .value(),
              1);
    item = find_outbox_item(db(), first).value();
    EXPECT_EQ(item->last_error, std::nullopt);
    EXPECT_EQ(item->next_retry_at, std::nullopt);
    EXPECT_EQ(item->sent_message_id, std::nullopt);
    EXPECT_EQ(item->mime_ref, "1/aa/bb/x.zst");
    EXPECT_EQ(update_outbox_state(db(), 9999, OutboxState::Sent, 1, std::nullopt, std::nullopt,
                                  std::nullopt)
                  .value(),
              0);
}

TEST_F(OutboxTest, UnknownStatesReadAsQueuedAndBadRowsFailTheList) {
    auto account = add_account();
    // The reading side maps an unknown state to Queued, but the due query compares the stored
    // text. Such a row therefore looks queued and is still never listed as due.
    auto odd = row(account, "paused", std::nullopt, std::nullopt);
    EXPECT_EQ(find_outbox_item(db(), odd).value()->state, OutboxState::Queued);
    EXPECT_EQ(list_outbox_items(db(), account, 0, 10).value().front().state, OutboxState::Queued);

    // SQLite keeps a blob literal as a blob even in a text column, so the row is stored but cannot
    // be read as a string. The list then fails as a whole instead of skipping the row.
    ASSERT_TRUE(db().execute("UPDATE outbox SET mime_ref = x'2a' WHERE id = ?1", odd));
    auto list = list_outbox_items(db(), account, 0, 10);
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().text(), "sql: Invalid column type Blob at index: 3, name: mime_ref");
}

TEST_F(OutboxTest, DraftWithoutContentStoresNullsAndOneTime) {
    auto account = add_account();
    auto id =
        insert_draft(db(), account, std::nullopt, std::nullopt, std::nullopt, std::nullopt).value();
    // The count is 1 only if all the conditions hold for the same row, so a single query checks
    // the nulls and the equal, positive times together.
    EXPECT_EQ(scalar(db(), "SELECT count(*) FROM draft WHERE id = " + std::to_string(id) +
                               " AND subject IS NULL AND body_ref IS NULL AND recipients_json IS "
                               "NULL AND identity_id IS NULL AND updated_at = created_at AND "
                               "created_at > 0"),
              1);
    // No account has this id, so the insert must fail with an SQL error rather than leave a draft
    // without an owner.
    auto foreign = insert_draft(db(), 9999, std::nullopt, "s", std::nullopt, std::nullopt);
    ASSERT_FALSE(foreign);
    EXPECT_TRUE(foreign.error().is_sql());
}
