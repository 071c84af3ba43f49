// The outbox run against the loopback SMTP server: items sent once, the
// local Sent copy, the retry schedule, and items that cannot be read failing
// on their own.

#include "api/outbox.hpp"
#include "core/api/tests/outbox_fixture.hpp"
#include "store/messages.hpp"

#include <gtest/gtest.h>

namespace orvan::api::testing {
namespace {

// The marker goes into the subject, the Message-ID and the body, so one string is enough to find
// the captured mail and to check the stored copy. The To header is only text here; the envelope
// recipients come from the JSON list given to queue_raw.
std::string plain_message(const std::string& marker, const std::string& to) {
    return "From: <sender@example.org>\r\nTo: " + to + "\r\nSubject: " + marker +
           "\r\nMessage-ID: <" + marker +
           "@orvan.test>\r\nMIME-Version: 1.0\r\n"
           "Content-Type: text/plain; charset=utf-8\r\n\r\nbody of " +
           marker + "\r\n";
}

class OutboxSendLive : public OutboxCoreTest {};

TEST_F(OutboxSendLive, DueItemsAreSentOnceWithALocalCopy) {
    auto account = add_account_for(test_smtp("tls"));
    // The 7 is written out because the local copy is expected to carry -7 below.
    add_sent_folder(account, 7);
    auto marker = unique_marker("due");
    auto first = queue_raw(account, plain_message(marker + "-a", "a@example.org"),
                           R"(["a@example.org","b@example.org"])");
    auto second =
        queue_raw(account, plain_message(marker + "-b", "c@example.org"), R"(["c@example.org"])");
    // One millisecond after the clock's present value is the smallest distance that is not yet
    // due.
    auto later = queue_raw(account, plain_message(marker + "-later", "d@example.org"),
                           R"(["d@example.org"])", clock_.get() + 1);

    auto count = run(process_outbox(*core_, account, kOutboxBatch, clock_.clock()));
    ASSERT_TRUE(count) << count.error().text();
    EXPECT_EQ(*count, 2);
    // Nothing left due: a second run sends nothing again.
    EXPECT_EQ(run(process_outbox(*core_, account, kOutboxBatch, clock_.clock())).value(), 0);

    auto a = captured_with(marker + "-a");
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].mail_from, test_env("SMTP_USER"));
    EXPECT_EQ(a[0].rcpt_tos, (std::vector<std::string>{"a@example.org", "b@example.org"}));
    EXPECT_EQ(captured_with(marker + "-b").size(), 1u);
    EXPECT_TRUE(captured_with(marker + "-later").empty());

    auto sent = item(first);
    EXPECT_EQ(sent.state, store::OutboxState::Sent);
    // A successful send counts as an attempt too.
    EXPECT_EQ(sent.attempts, 1);
    EXPECT_EQ(sent.next_retry_at, std::nullopt);
    ASSERT_TRUE(sent.sent_message_id);
    EXPECT_EQ(item(later).state, store::OutboxState::Queued);

    // The copies are local messages: negative UIDs of their own, the Sent
    // folder's UIDVALIDITY negated, no subject from the outbox run.
    auto copy_a =
        db([&](store::Database& d) { return store::get_message_record(d, *sent.sent_message_id); });
    // With no copy recorded, the lookup runs with 0 instead of reading an empty optional.
    auto second_copy = item(second).sent_message_id.value_or(0);
    auto copy_b = db([&](store::Database& d) { return store::get_message_record(d, second_copy); });
    ASSERT_TRUE(copy_a && copy_b);
    EXPECT_LT(copy_a->uid, 0);
    EXPECT_LT(copy_b->uid, 0);
    EXPECT_NE(copy_a->uid, copy_b->uid);
    EXPECT_EQ(copy_a->uidvalidity, -7);
    EXPECT_EQ(copy_a->message_id, "<" + marker + "-a@orvan.test>");
    EXPECT_EQ(copy_a->recipients, "a@example.org, b@example.org");
    EXPECT_EQ(copy_a->from_text, test_env("SMTP_USER"));
    EXPECT_EQ(copy_a->flags, store::kFlagSeen);
    EXPECT_NE(copy_a->body_text.find("body of " + marker + "-a"), std::string::npos);
}

TEST_F(OutboxSendLive, AnUnreadableItemFailsAloneAndTheNextOneGoesOut) {
    auto account = add_account_for(test_smtp("tls"));
    auto marker = unique_marker("unreadable");
    // Inserted directly rather than through queue_raw, because the reference has to lead to no
    // blob. The recipient list is valid JSON, so the blob is what fails.
    auto broken_blob = db([account](store::Database& d) {
        return store::insert_outbox_item(d, account, std::nullopt, "no/such/blob.zst", "[]",
                                         std::nullopt);
    });
    // The other way round: the blob can be read, but a lone brace is not valid JSON.
    auto broken_list = queue_raw(account, plain_message(marker + "-x", "x@example.org"), "{");
    auto good = queue_raw(account, plain_message(marker + "-ok", "ok@example.org"),
                          R"(["ok@example.org"])");

    auto count = run(process_outbox(*core_, account, kOutboxBatch, clock_.clock()));
    ASSERT_TRUE(count) << count.error().text();
    // Counts the items taken up, not those delivered: two that fail and one that goes out make
    // three.
    EXPECT_EQ(*count, 3);
    for (auto id : {broken_blob, broken_list}) {
        auto failed = item(id);
        EXPECT_EQ(failed.state, store::OutboxState::Retrying);
        EXPECT_EQ(failed.attempts, 1);
        // The wait after a first failure, the same 60 000 ms that opens the list in the back-off
        // test.
        EXPECT_EQ(failed.next_retry_at, clock_.get() + 60'000);
        ASSERT_TRUE(failed.last_error);
        // rfind with position 0 can match only at the very start, so this tests for a prefix
        // without scanning the rest.
        EXPECT_EQ(failed.last_error->rfind("存储层: ", 0), 0u) << *failed.last_error;
    }
    EXPECT_EQ(item(good).state, store::OutboxState::Sent);
    // No Sent folder: sent without a copy.
    EXPECT_EQ(item(good).sent_message_id, std::nullopt);
    EXPECT_EQ(captured_with(marker + "-ok").size(), 1u);
}

TEST_F(OutboxSendLive, FailedAttemptsFollowTheBackOffUntilTheLastOne) {
    // Only the password is spoiled, so each attempt reaches the real server and ends at the login.
    auto target = test_smtp("tls");
    target.password = "wrong";
    auto account = add_account_for(target);
    auto id = queue_raw(account, plain_message(unique_marker("backoff"), "z@example.org"),
                        R"(["z@example.org"])");
    // Waits after the first, second, third and fourth failure. The last failure has none, so the
    // array needs kMaxSendAttempts - 1 entries.
    const std::int64_t waits[] = {60'000, 300'000, 900'000, 3'600'000};
    // Each turn leaves the clock exactly on the next due time. Starting at T, the first failure
    // sets T + 60 000; advancing 59 999 finds nothing due, one more makes it due, and the second
    // failure then sets T + 60 000 + 300 000.
    for (std::int64_t n = 1; n <= kMaxSendAttempts; ++n) {
        auto count = run(process_outbox(*core_, account, kOutboxBatch, clock_.clock()));
        ASSERT_TRUE(count) << count.error().text();
        EXPECT_EQ(*count, 1);
        auto failed = item(id);
        EXPECT_EQ(failed.attempts, n);
        ASSERT_TRUE(failed.last_error);
        EXPECT_EQ(failed.last_error->rfind("认证失败: ", 0), 0u) << *failed.last_error;
        if (n < kMaxSendAttempts) {
            EXPECT_EQ(failed.state, store::OutboxState::Retrying);
            EXPECT_EQ(failed.next_retry_at, clock_.get() + waits[n - 1]);
            // Not due a millisecond early.
            clock_.advance(waits[n - 1] - 1);
            // The early run must also leave the attempt count alone, or the next turn's comparison
            // with n would fail.
            EXPECT_EQ(run(process_outbox(*core_, account, kOutboxBatch, clock_.clock())).value(),
                      0);
            clock_.advance(1);
        } else {
            // After the last attempt the state is final, and no retry time remains that could make
            // the item due again.
            EXPECT_EQ(failed.state, store::OutboxState::Failed);
            EXPECT_EQ(failed.next_retry_at, std::nullopt);
        }
    }
}

// Three items of the busy account are queued ahead of the one that matters, and the batch holds
// two. If the limit were applied before choosing the account, the busy items would fill it and the
// count would be 0.
TEST_F(OutboxSendLive, OtherAccountsDueItemsDoNotTakeTheBatch) {
    auto busy = add_account_for(test_smtp("tls"), "busy@example.org");
    auto mine = add_account_for(test_smtp("tls"));
    auto marker = unique_marker("batch");
    for (int i = 0; i < 3; ++i)
        queue_raw(busy, plain_message(marker + "-busy", "q@example.org"), R"(["q@example.org"])");
    auto id =
        queue_raw(mine, plain_message(marker + "-mine", "m@example.org"), R"(["m@example.org"])");
    EXPECT_EQ(run(process_outbox(*core_, mine, 2, clock_.clock())).value(), 1);
    EXPECT_EQ(item(id).state, store::OutboxState::Sent);
    EXPECT_TRUE(captured_with(marker + "-busy").empty());
}

TEST(ExtractMessageId, FirstMatchingLineInAnyCase) {
    struct Case {
        const char* text;
        const char* want;
    };
    // The name matches in any case, with or without a space after the colon, and a bare LF or the
    // end of the text may close the line. A space before the colon prevents a match. The search
    // does not stop at the blank line after the headers, so an id in the body is found as well.
    const Case cases[] = {
        {"Subject: x\r\nMESSAGE-id: <a@b>\r\n\r\nbody", "<a@b>"},
        {"message-id:<tight@b>\n", "<tight@b>"},
        {"Message-ID : <spaced@b>\r\n", ""},
        {"Subject: none\r\n\r\nno id here", ""},
        {"Subject: y\r\n\r\nMessage-Id: <in-body@b>", "<in-body@b>"},
    };
    for (const auto& c : cases) {
        // The named string keeps the bytes alive while the view refers to them.
        std::string text = c.text;
        EXPECT_EQ(extract_message_id(
                      ByteView(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())),
                  c.want)
            << c.text;
    }
}

} // namespace
} // namespace orvan::api::testing
