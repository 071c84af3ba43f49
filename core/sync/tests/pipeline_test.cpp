// The record reader and the store writer alone, without a server: fetched
// messages read into records, and read slices stored into an in-memory store.

#include "common/try.hpp"
#include "store/folder_sync.hpp"
#include "store/folders.hpp"
#include "store/search.hpp"
#include "sync/record_reader.hpp"
#include "sync/store_writer.hpp"
#include "sync/tests/memory_store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvan::sync {
namespace {

// Message `uid` as fetched: its envelope, its header section and its text.
std::pair<protocol::FetchItem, Bytes> fetched(std::uint32_t uid, bool html = false) {
    const std::string n = std::to_string(uid);
    protocol::FetchItem item;
    item.uid = uid;
    item.envelope.emplace();
    item.envelope->subject = "m" + n;
    item.envelope->message_id = "<m" + n + "@example.com>";
    item.envelope->from.push_back({"a@example.com", std::nullopt});
    const std::string type = html ? "text/html" : "text/plain";
    item.header =
        to_bytes("Subject: m" + n + "\r\nContent-Type: " + type + "; charset=utf-8\r\n\r\n");
    Bytes text = to_bytes(html ? "<p>message " + n + "</p>\r\n" : "message " + n + "\r\n");
    return {std::move(item), std::move(text)};
}

class PipelineStageTest : public ::testing::Test {
protected:
    void SetUp() override {
        auto memory = testing::open_memory_store();
        ASSERT_TRUE(memory.db);
        auto folder_id = store::upsert_folder_from_list(*memory.db, memory.account_id, "INBOX",
                                                        "收件箱", store::SpecialUse::Inbox, 0);
        ASSERT_TRUE(folder_id);
        ctx_.account_id = memory.account_id;
        ctx_.db = make_database_handle(std::move(memory.db));
        ctx_.cancel = new_cancel_flag();
        folder_ = std::make_shared<FolderRun>();
        folder_->name = "INBOX";
        folder_->marks = FolderMarks{*folder_id, 7, 0, 0};
    }

    // A slice of UIDs [first, last], read as the reader does.
    SliceJob read_slice(std::uint32_t first, std::uint32_t last) {
        SliceJob job;
        job.folder = folder_;
        job.last = last;
        for (std::uint32_t uid = first; uid <= last; ++uid) {
            auto [item, text] = fetched(uid);
            job.items.push_back(std::move(item));
            job.texts.emplace_back(std::move(text));
        }
        job.unread = true;
        RecordReader(ctx_).read_slice(job);
        return job;
    }

    std::int64_t query(const std::string& sql) {
        auto db = lock_db(*ctx_.db);
        auto n = (*db)->query_int(sql);
        EXPECT_TRUE(n) << sql;
        return n ? *n : -1;
    }

    // Every stored message is found by its subject exactly once, and the
    // full-text index agrees with the rows: a row indexed twice, or an entry
    // left for a row rolled back, fails the index's own check.
    void expect_each_message_indexed_once() {
        auto db = lock_db(*ctx_.db);
        ASSERT_TRUE(db);
        auto subjects = (*db)->query_list("SELECT subject FROM message ORDER BY uid",
                                          [](store::Statement& s) { return s.text(0); });
        ASSERT_TRUE(subjects);
        for (const std::string& subject : *subjects) {
            auto found = (*db)->query_int(
                "SELECT count(*) FROM message_fts WHERE message_fts MATCH 'subject:" + subject +
                "'");
            ASSERT_TRUE(found);
            EXPECT_EQ(*found, 1) << subject;
        }
        auto unindexed = (*db)->query_int(
            "SELECT count(*) FROM message WHERE id NOT IN (SELECT rowid FROM message_fts WHERE "
            "message_fts MATCH 'subject:m*')");
        ASSERT_TRUE(unindexed);
        EXPECT_EQ(*unindexed, 0);
        EXPECT_TRUE((*db)->exec("INSERT INTO message_fts(message_fts) VALUES ('integrity-check')"));
    }

    // The text of the message and attachment tables' triggers, by name.
    std::vector<std::string> message_triggers() {
        auto db = lock_db(*ctx_.db);
        auto texts = (*db)->query_list(
            "SELECT name || ': ' || sql FROM sqlite_schema WHERE type = 'trigger' AND "
            "tbl_name IN ('message', 'attachment') ORDER BY name",
            [](store::Statement& s) { return s.text(0); });
        EXPECT_TRUE(texts);
        return texts.value_or(std::vector<std::string>{});
    }

    // The writer takes the insert triggers out while its transaction indexes
    // its own rows: after it, they are all back as they were, and a row that
    // other SQL inserts gets its entries from them again, as does an
    // attachment.
    void expect_insert_triggers_back(const std::vector<std::string>& before) {
        EXPECT_EQ(message_triggers(), before);
        auto db = lock_db(*ctx_.db);
        ASSERT_TRUE((*db)->exec(
            "INSERT INTO message(uuid, account_id, folder_id, uid, uidvalidity, subject, "
            "body_text, snippet_text, thread_id, created_at, updated_at) SELECT 'sql-row', "
            "account_id, folder_id, 1000, uidvalidity, 'mSQL', 'written by sql', 'written by sql', "
            "thread_id, 0, 0 FROM message LIMIT 1"));
        auto found = (*db)->query_int("SELECT count(*) FROM message_fts WHERE message_fts "
                                      "MATCH 'subject:mSQL' AND rowid = last_insert_rowid()");
        ASSERT_TRUE(found);
        EXPECT_EQ(*found, 1);
        auto starts = (*db)->query_int(
            "SELECT count(*) FROM message_word_starts WHERE rowid = last_insert_rowid()");
        ASSERT_TRUE(starts);
        EXPECT_EQ(*starts, 1);
        ASSERT_TRUE((*db)->exec("INSERT INTO attachment(message_id, filename, filename_folded) "
                                "SELECT id, 'Late.doc', 'late.doc' FROM message WHERE uuid = "
                                "'sql-row'"));
        auto row = (*db)->query_list(
            "SELECT id, thread_id FROM message WHERE uuid = 'sql-row'",
            [](store::Statement& s) -> store::DbResult<std::pair<std::int64_t, std::int64_t>> {
                return std::pair{TRY(s.int64(0)), TRY(s.int64(1))};
            });
        ASSERT_TRUE(row);
        EXPECT_EQ(store::search_attachment_names(**db, "late"), *row);
    }

    SyncContext ctx_;
    std::shared_ptr<FolderRun> folder_;
};

// A long slice is read in two halves at once: every message still comes out
// once, in UID order, with its own text and its own blob, and the slice is
// done up to its last UID.
TEST_F(PipelineStageTest, ReaderKeepsOrderAndBlobsOfALongSliceReadInHalves) {
    std::mutex written_mutex;
    std::vector<std::string> written;
    ctx_.write_blob = [&](std::int64_t, ByteView content) -> store::StoreResult<std::string> {
        std::lock_guard lock(written_mutex);
        written.emplace_back(reinterpret_cast<const char*>(content.data()), content.size());
        return "ref:" + written.back();
    };
    std::atomic<int> flushes = 0;
    ctx_.flush_blobs = [&]() -> store::StoreResult<void> {
        ++flushes;
        return {};
    };
    constexpr std::uint32_t kCount = 70;
    static_assert(kCount >= RecordReader::kReadInHalvesFrom);
    SliceJob job;
    job.folder = folder_;
    job.last = kCount + 5; // the server holds nothing under the last UIDs
    for (std::uint32_t uid = 1; uid <= kCount; ++uid) {
        auto [item, text] = fetched(uid, uid % 4 == 0);
        job.items.push_back(std::move(item));
        job.texts.emplace_back(std::move(text));
    }
    job.unread = true;
    RecordReader(ctx_).read_slice(job);

    ASSERT_EQ(job.prepared.size(), kCount);
    for (std::uint32_t uid = 1; uid <= kCount; ++uid) {
        const store::NewMessage& record = job.prepared[uid - 1].record;
        const std::string n = std::to_string(uid);
        EXPECT_EQ(record.uid, uid);
        EXPECT_EQ(record.subject, "m" + n);
        EXPECT_EQ(record.body_text.find("message " + n), 0u) << record.body_text;
        EXPECT_TRUE(record.fts_tokens && record.fts_tokens->find(n) != std::string::npos);
        if (uid % 4 == 0)
            EXPECT_EQ(record.body_html_ref, "ref:<p>message " + n + "</p>\r\n");
        else
            EXPECT_FALSE(record.body_html_ref);
    }
    EXPECT_EQ(written.size(), kCount / 4);
    EXPECT_TRUE(job.blobs_written);
    job.gate.durable();
    EXPECT_EQ(flushes, 1);
    EXPECT_EQ(job.done_to, kCount + 5);
    EXPECT_FALSE(job.cut_short);
    EXPECT_FALSE(job.unread);
    EXPECT_TRUE(job.items.empty());
}

// An encrypted message keeps its raw source as a blob, for only it holds
// what opens the message: the armored block of a PGP/MIME message is an
// attachment, not a body. Other mail keeps none, and a failed write leaves
// the message without it.
TEST_F(PipelineStageTest, ReaderKeepsTheRawSourceOfEncryptedMail) {
    const std::string armored =
        "-----BEGIN PGP MESSAGE-----\r\n\r\nwV4D\r\n-----END PGP MESSAGE-----\r\n";
    struct Case {
        const char* name;
        std::string header;
        std::string text;
        bool kept;
    } cases[] = {
        {"PGP/MIME",
         "Subject: s\r\nContent-Type: multipart/encrypted; boundary=\"b\";\r\n"
         " protocol=\"application/pgp-encrypted\"\r\n\r\n",
         "--b\r\nContent-Type: application/pgp-encrypted\r\n\r\nVersion: 1\r\n\r\n--b\r\n"
         "Content-Type: application/octet-stream; name=\"encrypted.asc\"\r\n\r\n" +
             armored + "--b--\r\n",
         true},
        {"inline", "Subject: s\r\nContent-Type: text/plain\r\n\r\n", "Hi\r\n" + armored, true},
        {"plain", "Subject: s\r\nContent-Type: text/plain\r\n\r\n", "Hi\r\n", false},
    };
    for (bool write_fails : {false, true}) {
        std::vector<std::string> written;
        ctx_.write_blob = [&](std::int64_t, ByteView content) -> store::StoreResult<std::string> {
            if (write_fails)
                return std::unexpected(store::StoreError::io("disk full"));
            written.emplace_back(reinterpret_cast<const char*>(content.data()), content.size());
            return "ref" + std::to_string(written.size());
        };
        for (const auto& c : cases) {
            written.clear();
            auto [item, ignored] = fetched(1);
            item.header = to_bytes(c.header);
            Prepared p = RecordReader(ctx_).read(folder_->marks, item, to_bytes(c.text));
            EXPECT_EQ(RecordReader(ctx_).write_blobs(p), c.kept && !write_fails) << c.name;
            if (c.kept && !write_fails) {
                ASSERT_EQ(written.size(), 1u) << c.name;
                EXPECT_EQ(written[0], c.header + c.text) << c.name;
                EXPECT_EQ(p.record.raw_ref, "ref1") << c.name;
            } else {
                EXPECT_FALSE(p.record.raw_ref) << c.name;
            }
        }
    }
}

// A cancel stops the reading at the next message; what the other half read
// after that point is dropped, so the slice keeps a prefix and is cut short.
// Here the cancel comes only once the second half has read its first
// message.
TEST_F(PipelineStageTest, ReaderCancelledKeepsOnlyTheMessagesBeforeTheCancel) {
    std::promise<void> second_half_began;
    std::shared_future<void> began = second_half_began.get_future().share();
    ctx_.write_blob = [&](std::int64_t, ByteView content) -> store::StoreResult<std::string> {
        const std::string_view text(reinterpret_cast<const char*>(content.data()), content.size());
        if (text.find("message 41<") != std::string_view::npos) {
            second_half_began.set_value();
        } else if (text.find("message 10<") != std::string_view::npos) {
            EXPECT_EQ(began.wait_for(std::chrono::seconds(30)), std::future_status::ready);
            ctx_.cancel->store(true);
        }
        return std::string("ref");
    };
    SliceJob job;
    job.folder = folder_;
    job.last = 80;
    for (std::uint32_t uid = 1; uid <= 80; ++uid) {
        auto [item, text] = fetched(uid, uid == 10 || uid == 41);
        job.items.push_back(std::move(item));
        job.texts.emplace_back(std::move(text));
    }
    job.unread = true;
    RecordReader(ctx_).read_slice(job);
    ASSERT_EQ(job.prepared.size(), 10u);
    for (std::uint32_t k = 0; k < 10; ++k)
        EXPECT_EQ(job.prepared[k].record.uid, k + 1);
    EXPECT_TRUE(job.cut_short);
    EXPECT_EQ(job.done_to, 0u);
}

// What the writer answered, as a string of steps: "P" for a slice parked in
// the open transaction, else the number of messages a settled slice stored,
// "S" for a skipped one and "E" for a failed one.
std::string take_steps(Channel<JobOutcome>& outcomes, std::size_t settled) {
    std::string steps;
    while (settled > 0) {
        std::optional<JobOutcome> outcome;
        while (!(outcome = outcomes.try_receive()))
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (outcome->parked) {
            steps += "P";
            continue;
        }
        --settled;
        steps += outcome->skipped   ? "S"
                 : !outcome->result ? "E"
                                    : std::to_string(outcome->stored_ids.size());
    }
    return steps;
}

// Slices share one transaction until it holds the count of messages a
// commit takes; each answers a notice when it joins the transaction and its
// outcome once that is committed. A slice left alone is committed when no
// other comes for a while.
TEST_F(PipelineStageTest, WriterCommitsSeveralSlicesAtOnceUpToTheCap) {
    ctx_.commit_messages = 4;
    const std::vector<std::string> triggers = message_triggers();
    ASSERT_EQ(triggers.size(), 9u);
    auto outcomes = std::make_shared<Channel<JobOutcome>>();
    StoreWriter writer(ctx_, outcomes);
    // Read before any is handed over: reading one between the hand-overs
    // took longer than the writer waits for the next slice on a loaded
    // machine, and the writer then rightly committed the first alone.
    std::vector<std::shared_ptr<SliceJob>> jobs;
    for (std::uint32_t first : {1u, 3u, 5u}) {
        jobs.push_back(std::make_shared<SliceJob>(read_slice(first, first + 1)));
        jobs.back()->finishes_folder = first == 5;
    }
    // Attachments in two of the slices, whose names the transaction indexes
    // at once.
    for (std::size_t k : {0u, 2u}) {
        mail::AttachmentInfo info;
        info.filename = "Plan-" + std::to_string(k) + ".PDF";
        info.mime_type = "application/pdf";
        jobs[k]->prepared.front().attachments.push_back(info);
        info.filename = "notes.txt";
        jobs[k]->prepared.back().attachments.push_back(info);
    }
    folder_->top = 6;
    for (const auto& job : jobs)
        writer.store(job, nullptr);
    EXPECT_EQ(take_steps(*outcomes, 3), "PP22P2");
    writer.finish();
    EXPECT_EQ(query("SELECT count(*) FROM message"), 6);
    expect_each_message_indexed_once();
    EXPECT_EQ(
        query("SELECT last_uid FROM folder WHERE id = " + std::to_string(folder_->marks.folder_id)),
        6);
    {
        auto db = lock_db(*ctx_.db);
        auto by_name = [&](std::string_view name) {
            std::vector<std::int64_t> uids;
            for (auto [id, thread] : store::search_attachment_names(**db, name))
                uids.push_back(
                    (*db)->query_int("SELECT uid FROM message WHERE id = ?1", id).value_or(-1));
            std::sort(uids.begin(), uids.end());
            return uids;
        };
        EXPECT_EQ(by_name("plan"), (std::vector<std::int64_t>{1, 5}));
        EXPECT_EQ(by_name("notes"), (std::vector<std::int64_t>{2, 6}));
        EXPECT_TRUE((*db)->exec(
            "INSERT INTO attachment_name_index(attachment_name_index) VALUES ('integrity-check')"));
    }
    expect_insert_triggers_back(triggers);
}

// A message the store refuses rolls back the transaction; its earlier slices
// are stored again and this one message by message, so that every message
// before the refused one is kept with the folder's mark just after it. The
// slices handed over after it are skipped.
TEST_F(PipelineStageTest, WriterKeepsEveryMessageBeforeARefusedOne) {
    {
        auto db = lock_db(*ctx_.db);
        ASSERT_TRUE((*db)->exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.message "
                                "WHEN new.subject = 'm6' BEGIN SELECT RAISE(ABORT, 'refused'); "
                                "END;"));
    }
    const std::vector<std::string> triggers = message_triggers();
    auto outcomes = std::make_shared<Channel<JobOutcome>>();
    StoreWriter writer(ctx_, outcomes);
    // Read before any is handed over, as above: otherwise the writer may
    // rightly commit the first slice alone before the second comes.
    std::vector<std::shared_ptr<SliceJob>> jobs;
    for (std::uint32_t first : {1u, 3u, 5u, 7u})
        jobs.push_back(std::make_shared<SliceJob>(read_slice(first, first + 1)));
    for (const auto& job : jobs)
        writer.store(job, nullptr);
    EXPECT_EQ(take_steps(*outcomes, 4), "PP22ES");
    writer.finish();
    EXPECT_EQ(query("SELECT count(*) FROM message"), 5);
    expect_each_message_indexed_once();
    EXPECT_EQ(query("SELECT max(uid) FROM message"), 5);
    EXPECT_EQ(folder_->marks.last_uid, 5u);
    EXPECT_EQ(
        query("SELECT last_uid FROM folder WHERE id = " + std::to_string(folder_->marks.folder_id)),
        5);
    expect_insert_triggers_back(triggers);
}

} // namespace
} // namespace orvan::sync
