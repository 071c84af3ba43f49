// Full synchronisations and replays of queued operations against the test
// Dovecot, each on a leased pool user of its own.

#include "common/async_runtime.hpp"
#include "protocol/tls.hpp"
#include "store/accounts.hpp"
#include "store/folder_sync.hpp"
#include "store/folders.hpp"
#include "store/messages.hpp"
#include "store/open.hpp"
#include "store/search.hpp"
#include "store/sync_ops.hpp"
#include "store/threading.hpp"
#include "store/threads.hpp"
#include "store/tokenize.hpp"
#include "sync/full_sync.hpp"
#include "sync/replay.hpp"
#include "tests/support/received_fixtures.hpp"
#include "tests/support/test_env.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace orvan::sync {
namespace {

using orvan::testing::append_message;
using orvan::testing::doveadm;
using orvan::testing::seed_message;
using orvan::testing::test_env;

constexpr const char* kKeyHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string plain_message(const std::string& subject, const std::string& text) {
    return "From: Alice <alice@example.com>\r\nTo: bob@example.com\r\nSubject: " + subject +
           "\r\nMessage-ID: <" + subject + "@example.com>\r\n\r\n" + text + "\r\n";
}

// A single-part GBK body in base64: only its header says how to read it.
const std::string kGbkMessage = "From: =?UTF-8?B?5byg5LiJ?= <zhang@example.cn>\r\n"
                                "To: bob@example.com\r\nSubject: =?UTF-8?B?5L2g5aW9?=\r\n"
                                "Content-Type: text/plain; charset=gbk\r\n"
                                "Content-Transfer-Encoding: base64\r\n\r\nxOO6ww==\r\n";
const std::string kHtmlMessage =
    "From: news@example.com\r\nTo: bob@example.com\r\nSubject: html\r\n"
    "Content-Type: text/html; charset=utf-8\r\n\r\n"
    "<html><body><p>Hello <b>world</b></p></body></html>\r\n";
const std::string kAttachmentMessage =
    "From: a@example.com\r\nTo: bob@example.com\r\nSubject: file\r\n"
    "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
    "--b1\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nsee attached\r\n"
    "--b1\r\nContent-Type: application/pdf; name=\"r.pdf\"\r\n"
    "Content-Disposition: attachment; filename=\"r.pdf\"\r\n"
    "Content-Transfer-Encoding: base64\r\n\r\nJVBERi0xLjQ=\r\n--b1--\r\n";

class SyncLiveTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(protocol::testing::add_trust_anchor_pem(read_file(test_env("ORVAN_TEST_CA"))));
        char tmpl[] = "/tmp/orvan-sync-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        auto opened = store::open_database(dir_ + "/orvan.db", kKeyHex);
        ASSERT_TRUE(opened) << opened.error().text();
        store::NewAccount account;
        account.uuid = "acct-" + lease_.user();
        account.email = lease_.user() + "@example.com";
        account.cred_ref = account.uuid;
        auto id = store::insert_account(**opened, account);
        ASSERT_TRUE(id) << id.error().text();
        account_id_ = *id;
        db_ = make_database_handle(std::move(*opened));
    }
    void TearDown() override {
        db_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    ImapAccountConfig settings() const {
        ImapAccountConfig s;
        s.host = test_env("IMAP_HOST");
        s.port = orvan::testing::test_env_port("IMAPS_PORT");
        s.security = protocol::Security::Tls;
        s.user = lease_.user();
        s.secret = SecretBytes::from_text(lease_.password());
        return s;
    }

    BlobWriter blob_writer() {
        return [this](std::int64_t, ByteView content) -> store::StoreResult<std::string> {
            blobs_.emplace_back(as_text(content));
            return "blob-" + std::to_string(blobs_.size());
        };
    }

    SyncResult<SyncReport> sync(CancelFlag cancel = new_cancel_flag(), SyncSlicing slicing = {}) {
        events_.clear();
        auto channel = std::make_shared<SyncEventChannel>();
        auto result = runtime_.block_on(full_sync(settings(), db_, channel, blob_writer(),
                                                  std::move(cancel), account_id_, {}, {}, slicing));
        drain(*channel);
        return result;
    }

    void drain(SyncEventChannel& channel) {
        while (auto event = channel.try_receive())
            events_.push_back(std::move(*event));
    }

    std::vector<std::string> details(SyncEventKind kind) const {
        std::vector<std::string> out;
        for (const auto& e : events_)
            if (e.kind == kind)
                out.push_back(e.detail);
        return out;
    }

    std::int64_t scalar(const std::string& sql) {
        auto db = lock_db(*db_);
        EXPECT_TRUE(db);
        auto v = db.value()->query_int(sql);
        EXPECT_TRUE(v) << sql << ": " << v.error().text();
        return v.value_or(-1);
    }
    std::string text(const std::string& sql) {
        auto db = lock_db(*db_);
        auto v = (*db)->query_optional(sql, [](store::Statement& s) { return s.text(0); });
        EXPECT_TRUE(v && *v) << sql;
        return v && *v ? **v : std::string();
    }
    std::int64_t folder_id(const std::string& remote) {
        return scalar("SELECT id FROM folder WHERE account_id = " + std::to_string(account_id_) +
                      " AND remote_name = '" + remote + "'");
    }
    std::int64_t queue(store::SyncOpType type, const std::string& payload) {
        auto db = lock_db(*db_);
        auto id =
            store::insert_sync_op(**db, account_id_, std::nullopt, std::nullopt, type, payload);
        EXPECT_TRUE(id) << id.error().text();
        return id.value_or(0);
    }

    // "uid flags" of every message of a server mailbox, one line each.
    std::map<std::uint32_t, std::string> server_flags(const std::string& mailbox) {
        auto r = doveadm(
            {"-f", "flow", "fetch", "-u", lease_.user(), "uid flags", "mailbox", mailbox, "all"});
        EXPECT_EQ(r.exit_status, 0) << r.output;
        std::map<std::uint32_t, std::string> out;
        std::istringstream lines(r.output);
        for (std::string line; std::getline(lines, line);) {
            auto uid_at = line.find("uid=");
            auto flags_at = line.find("flags=");
            if (uid_at == std::string::npos || flags_at == std::string::npos)
                continue;
            out[std::stoul(line.substr(uid_at + 4))] = line.substr(flags_at + 6);
        }
        return out;
    }
    // `body` over a logged-in session to the listener named by the two keys,
    // with a context on the fixture's store; `sent` collects the commands as
    // the trace shows them.
    template <class R>
    R on_session(const std::string& host_key, const std::string& port_key,
                 std::vector<std::string>& sent,
                 const std::function<asio::awaitable<R>(SyncContext&)>& body) {
        auto run = [&]() -> asio::awaitable<R> {
            protocol::ImapConfig config{test_env(host_key), orvan::testing::test_env_port(port_key),
                                        protocol::Security::Tls, std::nullopt, std::nullopt};
            protocol::ImapSession session(config);
            auto connected = co_await session.connect();
            EXPECT_TRUE(connected);
            auto logged_in = co_await session.login(lease_.user(), lease_.password());
            EXPECT_TRUE(logged_in);
            session.set_trace([&](std::string_view line) {
                if (line.starts_with("C: "))
                    sent.emplace_back(line.substr(3));
            });
            SyncContext ctx;
            ctx.account_id = account_id_;
            ctx.session = &session;
            ctx.db = db_;
            ctx.events = std::make_shared<SyncEventChannel>();
            ctx.cancel = new_cancel_flag();
            auto result = co_await body(ctx);
            session.disconnect();
            co_return result;
        };
        return runtime_.block_on(run());
    }
    // The replay alone, over a session to the listener named by the two keys.
    SyncResult<ReplayCounts> replay_over(const std::string& host_key, const std::string& port_key,
                                         std::vector<std::string>& sent) {
        return on_session<SyncResult<ReplayCounts>>(
            host_key, port_key, sent, [](SyncContext& ctx) { return replay_sync_ops(ctx); });
    }
    // After a cancelled run that kept `kept` of the `total` messages of
    // INBOX: exactly those are stored, the folder's mark is just after them,
    // and the next run fetches only the rest.
    void expect_resumed_after(std::uint64_t kept, std::uint64_t total) {
        const std::string inbox = std::to_string(folder_id("INBOX"));
        EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE folder_id = " + inbox),
                  static_cast<std::int64_t>(kept));
        EXPECT_EQ(scalar("SELECT last_uid FROM folder WHERE id = " + inbox),
                  static_cast<std::int64_t>(kept));
        auto rest = sync();
        ASSERT_TRUE(rest) << rest.error().text();
        EXPECT_EQ(*rest, (SyncReport{total - kept, 0, 0}));
        EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE folder_id = " + inbox),
                  static_cast<std::int64_t>(total));
    }
    // A blob writer that asks the run to stop as it writes: a cancel while
    // a message with an HTML body is read.
    static BlobWriter cancels_when_written(const CancelFlag& cancel) {
        return [cancel](std::int64_t, ByteView) -> store::StoreResult<std::string> {
            cancel->store(true);
            return std::string("blob");
        };
    }
    static std::size_t count_sent(const std::vector<std::string>& sent,
                                  const std::string& command) {
        // Each line is "<tag> <command ...>".
        return static_cast<std::size_t>(
            std::count_if(sent.begin(), sent.end(), [&](const std::string& line) {
                auto space = line.find(' ');
                return space != std::string::npos &&
                       line.compare(space + 1, command.size(), command) == 0;
            }));
    }
    std::string move_payload(const std::string& message, std::uint32_t uid,
                             const std::string& target, std::int64_t target_folder) {
        return R"({"op":"move_message","message_id":)" + message +
               R"(,"source_remote":"INBOX","target_remote":")" + target + R"(","uid":)" +
               std::to_string(uid) + R"(,"target_folder_id":)" + std::to_string(target_folder) +
               "}";
    }

    // The engine over a session of its own, set up by `configure`; `sent`
    // collects the commands as the trace shows them.
    SyncResult<SyncReport> engine_run(const std::function<void(SyncContext&)>& configure,
                                      std::vector<std::string>& sent) {
        return on_session<SyncResult<SyncReport>>("IMAP_HOST", "IMAPS_PORT", sent,
                                                  [&](SyncContext& ctx) {
                                                      configure(ctx);
                                                      return run_sync_engine(ctx);
                                                  });
    }
    // Makes the server give the next new message of INBOX the UID `next`,
    // leaving a gap as servers whose UIDs are not dense do.
    void set_inbox_next_uid(std::uint32_t next) {
        const std::string path =
            test_env("DOVECOT_HOMES") + "/" + lease_.user() + "/Maildir/INBOX/dovecot-uidlist";
        std::string list = read_file(path);
        const auto at = list.find(" N");
        ASSERT_TRUE(at != std::string::npos && at < list.find('\n')) << list;
        const auto end = list.find(' ', at + 2);
        list.replace(at + 2, end - (at + 2), std::to_string(next));
        std::ofstream(path, std::ios::binary | std::ios::trunc) << list;
    }

    bool server_has_mailbox(const std::string& mailbox) {
        return doveadm({"mailbox", "status", "-u", lease_.user(), "messages", mailbox})
                   .exit_status == 0;
    }

    // A number the server keeps for a mailbox: "uidvalidity", "uidnext" ...
    std::uint32_t mailbox_status(const std::string& mailbox, const std::string& field) {
        auto r = doveadm({"-f", "flow", "mailbox", "status", "-u", lease_.user(), field, mailbox});
        EXPECT_EQ(r.exit_status, 0) << r.output;
        const auto at = r.output.find(field + "=");
        EXPECT_NE(at, std::string::npos) << r.output;
        return at == std::string::npos ? 0 : std::stoul(r.output.substr(at + field.size() + 1));
    }
    // Makes the mailbox's next new message take at least the UID `next`.
    void raise_next_uid(const std::string& mailbox, std::uint32_t next) {
        auto r = doveadm({"mailbox", "update", "-u", lease_.user(), "--min-next-uid",
                          std::to_string(next), mailbox});
        ASSERT_EQ(r.exit_status, 0) << r.output;
        ASSERT_EQ(mailbox_status(mailbox, "uidnext"), next);
    }
    // Gives Archive the UIDVALIDITY of INBOX, as servers that number every
    // folder alike do: a UID of one folder then names a message of the other.
    void share_inbox_uidvalidity_with_archive() {
        const std::uint32_t validity = mailbox_status("INBOX", "uidvalidity");
        auto r = doveadm({"mailbox", "update", "-u", lease_.user(), "--uid-validity",
                          std::to_string(validity), "Archive"});
        ASSERT_EQ(r.exit_status, 0) << r.output;
        ASSERT_EQ(mailbox_status("Archive", "uidvalidity"), validity);
    }
    // Queues a move as the move command does while the target is not yet
    // synchronised: the row goes to the target at once and keeps its UID and
    // UIDVALIDITY of the source until the replay.
    void move_while_queued(const std::string& message, std::uint32_t uid,
                           std::int64_t target_folder, const std::string& target = "Archive") {
        auto db = lock_db(*db_);
        ASSERT_TRUE(store::insert_sync_op(**db, account_id_, target_folder, std::stoll(message),
                                          store::SyncOpType::Move,
                                          move_payload(message, uid, target, target_folder)));
        ASSERT_TRUE(store::update_message_folder(**db, std::stoll(message), target_folder));
    }
    // Changes the flags as the flags command does: the row at once, and a
    // queued change that names the row's folder, UID and UIDVALIDITY as they
    // stand. Answers the queued row.
    std::int64_t set_flags_queued(const std::string& message, std::int64_t flags) {
        auto db = lock_db(*db_);
        auto row = store::get_message_record(**db, std::stoll(message));
        EXPECT_TRUE(row && *row);
        if (!row || !*row)
            return 0;
        EXPECT_TRUE(store::update_message_flags(**db, (*row)->id, flags));
        const std::string payload = R"({"flags":)" + std::to_string(flags) + R"(,"folder_id":)" +
                                    std::to_string((*row)->folder_id) + R"(,"uid":)" +
                                    std::to_string((*row)->uid) + R"(,"uidvalidity":)" +
                                    std::to_string((*row)->uidvalidity) + "}";
        auto id = store::insert_sync_op(**db, account_id_, (*row)->folder_id, (*row)->id,
                                        store::SyncOpType::Flags, payload);
        EXPECT_TRUE(id) << id.error().text();
        return id.value_or(0);
    }
    // Queues a copy as the copy command does while the target is not yet
    // synchronised: a new row in the target at once, under the target's next
    // local UID and with the original's stored fields, and an "append"
    // operation that names the original. Answers the new row.
    std::string copy_while_queued(const std::string& message, std::int64_t target_folder,
                                  const std::string& target) {
        auto db = lock_db(*db_);
        auto read = store::get_message_record(**db, std::stoll(message));
        EXPECT_TRUE(read && *read);
        if (!read || !*read)
            return {};
        const store::MessageRecord& source = **read;
        auto next = (*db)->query_int("SELECT COALESCE(MAX(uid), 0) + 1 FROM message WHERE "
                                     "folder_id = ?1",
                                     target_folder);
        EXPECT_TRUE(next);
        store::NewMessage copy;
        copy.uuid = "copy-" + std::to_string(source.id) + "-" + std::to_string(target_folder) +
                    "-" + std::to_string(next.value());
        copy.account_id = source.account_id;
        copy.folder_id = target_folder;
        copy.uid = *next;
        copy.uidvalidity = source.uidvalidity;
        copy.modseq = source.modseq;
        copy.message_id = source.message_id;
        copy.in_reply_to = source.in_reply_to;
        copy.refs = source.refs;
        copy.subject = source.subject;
        copy.from_text = source.from_text;
        copy.recipients = source.recipients;
        copy.body_text = source.body_text;
        copy.snippet_text = source.snippet_text;
        copy.from_json = source.from_json;
        copy.to_json = source.to_json;
        copy.sent_at = source.sent_at;
        copy.received_at = source.received_at;
        copy.size = source.size;
        copy.flags = source.flags;
        copy.has_attachments = source.has_attachments;
        copy.body_complete = source.fetch_state == store::FetchState::Full;
        auto stored = store::upsert_message(**db, copy);
        EXPECT_TRUE(stored) << stored.error().text();
        const std::string payload =
            R"({"message_id":)" + message +
            R"(,"op":"copy_message","source_remote":"INBOX","target_folder_id":)" +
            std::to_string(target_folder) + R"(,"target_remote":")" + target + R"(","uid":)" +
            std::to_string(source.uid) + "}";
        EXPECT_TRUE(store::insert_sync_op(**db, account_id_, target_folder, source.id,
                                          store::SyncOpType::Append, payload));
        return stored ? std::to_string(stored->id) : std::string();
    }
    std::string live_message_of(const std::string& subject) {
        return std::to_string(
            scalar("SELECT id FROM message WHERE orphaned = 0 AND subject = '" + subject + "'"));
    }

    orvan::testing::ImapUserLease lease_ = orvan::testing::lease_imap_user();
    AsyncRuntime runtime_{2, 2};
    std::string dir_;
    DatabaseHandle db_;
    std::int64_t account_id_ = 0;
    std::vector<SyncEvent> events_;
    std::vector<std::string> blobs_;
};

TEST_F(SyncLiveTest, FirstSyncThenIncrementalSync) {
    seed_message(lease_.user(), "INBOX", kGbkMessage, "\\Seen");
    seed_message(lease_.user(), "INBOX", kHtmlMessage);
    seed_message(lease_.user(), "INBOX", kAttachmentMessage);

    auto first = sync();
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(*first, (SyncReport{3, 0, 0}));
    ASSERT_FALSE(events_.empty());
    EXPECT_EQ(events_.front().kind, SyncEventKind::Started);
    EXPECT_EQ(events_.front().detail, "full_sync 开始");
    EXPECT_EQ(events_.back().detail, "全量完成：拉新 3 封");
    std::vector<std::int64_t> fetched;
    for (const auto& e : events_)
        if (e.kind == SyncEventKind::MessageFetched) {
            EXPECT_EQ(e.folder, "INBOX");
            EXPECT_EQ(e.detail, "新邮件落库 #" + std::to_string(*e.new_message_id));
            fetched.push_back(*e.new_message_id);
        }
    ASSERT_EQ(fetched.size(), 3u);
    auto synced = details(SyncEventKind::FolderSynced);
    EXPECT_NE(std::find_if(synced.begin(), synced.end(),
                           [](const std::string& d) { return d.ends_with("：拉新 3"); }),
              synced.end());
    EXPECT_NE(std::find(synced.begin(), synced.end(), "空文件夹"), synced.end());
    EXPECT_FALSE(details(SyncEventKind::Failed).size());

    // Stored decoded, with the display name decoded, the HTML kept and the
    // attachment listed.
    const std::string id0 = std::to_string(fetched[0]);
    EXPECT_EQ(text("SELECT body_text FROM message WHERE id = " + id0), "你好");
    EXPECT_EQ(text("SELECT subject FROM message WHERE id = " + id0), "你好");
    EXPECT_EQ(text("SELECT from_text FROM message WHERE id = " + id0), "张三 <zhang@example.cn>");
    EXPECT_EQ(scalar("SELECT flags FROM message WHERE id = " + id0), 1);
    EXPECT_EQ(text("SELECT fetch_state FROM message WHERE id = " + id0), "full");
    EXPECT_EQ(text("SELECT body_html_ref FROM message WHERE id = " + std::to_string(fetched[1])),
              "blob-1");
    ASSERT_EQ(blobs_.size(), 1u);
    EXPECT_NE(blobs_[0].find("<b>world</b>"), std::string::npos);
    EXPECT_EQ(
        scalar("SELECT count(*) FROM attachment WHERE message_id = " + std::to_string(fetched[2])),
        1);
    EXPECT_EQ(
        scalar("SELECT has_attachments FROM message WHERE id = " + std::to_string(fetched[2])), 1);
    EXPECT_EQ(
        scalar("SELECT last_uid FROM folder WHERE id = " + std::to_string(folder_id("INBOX"))), 3);
    EXPECT_GT(scalar("SELECT last_sync_at FROM account WHERE id = " + std::to_string(account_id_)),
              0);

    seed_message(lease_.user(), "INBOX", plain_message("four", "4"));
    seed_message(lease_.user(), "INBOX", plain_message("five", "5"));
    auto second = sync();
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(*second, (SyncReport{2, 0, 0}));
    EXPECT_EQ(
        scalar("SELECT count(*) FROM message WHERE account_id = " + std::to_string(account_id_)),
        5);

    auto idle = sync();
    ASSERT_TRUE(idle) << idle.error().text();
    EXPECT_EQ(*idle, (SyncReport{0, 0, 0}));
    EXPECT_EQ(events_.back().detail, "全量完成：拉新 0 封");
    EXPECT_TRUE(details(SyncEventKind::OpsReplayed).empty());
}

// Dovecot lists INBOX with \HasNoChildren alone. For an account added after
// the store was opened (no seeded folders yet) earlier releases stored it as
// a folder without a role, and reopening the store did not change that
// (the seeding sees the name taken). The next sync makes it the account's one
// inbox, with its messages as they were: nothing fetched again, nothing
// doubled, counts as before.
TEST_F(SyncLiveTest, InboxStoredWithoutItsRoleBecomesTheInboxAtTheNextSync) {
    seed_message(lease_.user(), "INBOX", plain_message("one", "1"), "\\Seen");
    seed_message(lease_.user(), "INBOX", plain_message("two", "2"));
    seed_message(lease_.user(), "INBOX", plain_message("three", "3"));
    ASSERT_TRUE(sync());
    const std::int64_t inbox = folder_id("INBOX");
    const std::string account = std::to_string(account_id_);
    auto inboxes = [&] {
        return scalar("SELECT count(*) FROM folder WHERE special_use = 'inbox' AND account_id = " +
                      account);
    };
    EXPECT_EQ(inboxes(), 1);
    EXPECT_EQ(
        scalar("SELECT special_use = 'inbox' FROM folder WHERE id = " + std::to_string(inbox)), 1);
    EXPECT_EQ(text("SELECT display_name FROM folder WHERE id = " + std::to_string(inbox)),
              "收件箱");

    // The row as an earlier release left it, and a restart.
    {
        auto db = lock_db(*db_);
        ASSERT_TRUE((*db)->execute(
            "UPDATE folder SET special_use = NULL, display_name = 'INBOX' WHERE id = ?1", inbox));
        ASSERT_EQ(store::ensure_default_folders(**db).value(), 0);
    }
    EXPECT_EQ(inboxes(), 0);

    auto next = sync();
    ASSERT_TRUE(next) << next.error().text();
    EXPECT_EQ(*next, (SyncReport{0, 0, 0}));
    EXPECT_EQ(inboxes(), 1);
    EXPECT_EQ(folder_id("INBOX"), inbox);
    EXPECT_EQ(
        scalar("SELECT special_use = 'inbox' FROM folder WHERE id = " + std::to_string(inbox)), 1);
    EXPECT_EQ(scalar("SELECT count(*) FROM folder WHERE account_id = " + account +
                     " AND remote_name LIKE 'inbox' AND id <> " + std::to_string(inbox)),
              0);
    EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE account_id = " + account), 3);
    EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE orphaned = 0 AND folder_id = " +
                     std::to_string(inbox)),
              3);
    EXPECT_EQ(scalar("SELECT sum(unread_count) FROM thread WHERE account_id = " + account), 2);
}

// Messages stored slice by slice, while the next slice is fetched, are all
// found by search (Chinese words too), and every thread's counters match
// the rows, for threads made by a message and threads a reply joined.
TEST_F(SyncLiveTest, SlicesStoredWhileFetchingAreSearchableWithExactThreadCounters) {
    seed_message(lease_.user(), "INBOX", kGbkMessage, "\\Seen");
    seed_message(lease_.user(), "INBOX",
                 "From: Li <li@example.cn>\r\nTo: bob@example.com\r\n"
                 "Subject: =?UTF-8?B?5Lya6K6u57qq6KaB?=\r\nMessage-ID: <meeting@example.cn>\r\n"
                 "Content-Type: text/plain; charset=utf-8\r\n\r\n"
                 "我们在北京大学学习自然语言处理。\r\n");
    seed_message(lease_.user(), "INBOX", plain_message("quarterly", "budget figures attached"));
    seed_message(lease_.user(), "INBOX",
                 "From: Bob <bob@example.com>\r\nTo: alice@example.com\r\n"
                 "Subject: Re: quarterly\r\nMessage-ID: <reply@example.com>\r\n"
                 "In-Reply-To: <quarterly@example.com>\r\n\r\nthe budget looks fine\r\n",
                 "\\Seen");
    seed_message(lease_.user(), "INBOX", kHtmlMessage);
    std::vector<std::string> sent;
    auto report = engine_run(
        [&](SyncContext& ctx) {
            ctx.fetch_slice = 2;
            ctx.write_blob = blob_writer();
        },
        sent);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(*report, (SyncReport{5, 0, 0}));

    struct Case {
        const char* query;
        std::int64_t threads;
    };
    for (const Case& c : {Case{"你好", 1}, Case{"北京大学", 1}, Case{"会议纪要", 1},
                          Case{"budget", 1}, Case{"quarterly", 1}, Case{"world", 1}}) {
        SCOPED_TRACE(c.query);
        auto match = store::build_fts_query(c.query);
        ASSERT_TRUE(match);
        auto db = lock_db(*db_);
        ASSERT_TRUE(db);
        auto found = store::count_search_threads(**db, *match, account_id_);
        ASSERT_TRUE(found) << found.error().text();
        EXPECT_EQ(*found, c.threads);
    }
    // The reply joined the thread of the message it answers.
    EXPECT_EQ(scalar("SELECT message_count FROM thread WHERE id = (SELECT thread_id FROM message "
                     "WHERE subject = 'Re: quarterly')"),
              2);
    EXPECT_EQ(scalar("SELECT count(*) FROM thread t WHERE message_count <> (SELECT count(*) FROM "
                     "message m WHERE m.thread_id = t.id AND m.orphaned = 0) OR unread_count <> "
                     "(SELECT count(*) FROM message m WHERE m.thread_id = t.id AND m.orphaned = 0 "
                     "AND (m.flags & 1) = 0) OR first_at <> (SELECT min(received_at) FROM message "
                     "m WHERE m.thread_id = t.id AND m.orphaned = 0) OR last_at <> (SELECT "
                     "max(received_at) FROM message m WHERE m.thread_id = t.id AND m.orphaned = 0) "
                     "OR root_message_id IS NOT (SELECT id FROM message m WHERE m.thread_id = t.id "
                     "AND m.orphaned = 0 ORDER BY received_at, id LIMIT 1)"),
              0);
    EXPECT_EQ(scalar("SELECT count(*) FROM thread"), 4);
}

// Mail shaped like the real thing, seeded as it is and read back from the
// store after a sync: what the user sees first.
TEST_F(SyncLiveTest, ReceivedMailIsStoredAsItReads) {
    const auto& cases = orvan::testing::received_cases();
    for (const auto& c : cases)
        seed_message(lease_.user(), "INBOX", orvan::testing::read_received(c.file));
    auto report = sync();
    ASSERT_TRUE(report) << report.error().text();
    ASSERT_EQ(report->pulled_new, cases.size());

    const std::string inbox = std::to_string(folder_id("INBOX"));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(std::string(c.file));
        const std::string row =
            "FROM message WHERE folder_id = " + inbox + " AND uid = " + std::to_string(i + 1);
        EXPECT_EQ(text("SELECT subject " + row), c.subject);
        EXPECT_EQ(text("SELECT from_text " + row), c.from);
        const std::string body = text("SELECT body_text " + row);
        orvan::testing::expect_received_body(c, body);
        EXPECT_EQ(scalar("SELECT body_html_ref IS NOT NULL " + row), c.html ? 1 : 0);
        EXPECT_EQ(scalar("SELECT has_attachments " + row), c.attachments.empty() ? 0 : 1);
        const std::string id = std::to_string(scalar("SELECT id " + row));
        std::vector<std::string> names;
        auto db = lock_db(*db_);
        ASSERT_TRUE(db);
        auto listed = (*db)->query_list(
            "SELECT filename FROM attachment WHERE message_id = ?1 ORDER BY id",
            [](store::Statement& s) { return s.text(0); }, std::int64_t(std::stoll(id)));
        ASSERT_TRUE(listed) << listed.error().text();
        EXPECT_EQ(*listed, std::vector<std::string>(c.attachments.begin(), c.attachments.end()));
    }
}

// Messages keep the server's INTERNALDATE as their received time, their Date
// header as their sent time and the server's size, whatever order they were
// stored in; threads are listed by their newest message's time.
TEST_F(SyncLiveTest, ReceivedSentTimesAndSizesComeFromTheServer) {
    struct Case {
        std::string subject, date_header, internal_date;
        std::int64_t sent_ms, received_ms;
    };
    const Case cases[] = {
        {"middle", "Tue, 1 Jul 2003 10:52:37 +0200 (CEST)", "01-Jul-2003 09:00:00 +0000",
         1057049557000, 1057050000000},
        {"oldest", "1 Jan 1998 23:59 EST", " 2-Jan-1998 05:00:00 +0100", 883717140000,
         883713600000},
        {"newest", "Thu, 29 Feb 2024 12:00:00 -0000", "29-Feb-2024 12:00:30 -0800", 1709208000000,
         1709236830000},
        {"no-date", "garbage", "15-Mar-2010 08:00:00 +0000", 0, 1268640000000},
    };
    std::map<std::string, std::size_t> sizes;
    for (const Case& c : cases) {
        std::string raw = "From: a@example.com\r\nTo: bob@example.com\r\nSubject: " + c.subject +
                          "\r\nDate: " + c.date_header + "\r\n\r\nbody of " + c.subject + "\r\n";
        append_message(lease_.user(), "INBOX", raw, c.internal_date);
        sizes[c.subject] = raw.size();
    }
    auto report = sync();
    ASSERT_TRUE(report) << report.error().text();
    ASSERT_EQ(report->pulled_new, 4u);
    for (const Case& c : cases) {
        const std::string where = " FROM message WHERE subject = '" + c.subject + "'";
        EXPECT_EQ(scalar("SELECT received_at" + where), c.received_ms) << c.subject;
        EXPECT_EQ(scalar("SELECT COALESCE(sent_at, 0)" + where), c.sent_ms) << c.subject;
        EXPECT_EQ(scalar("SELECT size" + where), std::int64_t(sizes[c.subject])) << c.subject;
        EXPECT_EQ(scalar("SELECT t.last_at FROM thread t JOIN message m ON m.thread_id = t.id "
                         "WHERE m.subject = '" +
                         c.subject + "'"),
                  c.received_ms);
    }
    std::vector<std::string> order;
    {
        auto db = lock_db(*db_);
        auto page = store::list_thread_summaries(**db, account_id_, std::nullopt, 0, 10);
        ASSERT_TRUE(page) << page.error().text();
        for (const auto& line : *page)
            order.push_back(line.subject.value_or(""));
    }
    EXPECT_EQ(order, (std::vector<std::string>{"newest", "no-date", "middle", "oldest"}));

    // A row stored before its time was taken from the server keeps it, also
    // through later syncs, until the message is stored anew.
    const std::string inbox = std::to_string(folder_id("INBOX"));
    {
        auto db = lock_db(*db_);
        ASSERT_TRUE((*db)->execute("UPDATE message SET received_at = 5, sent_at = NULL, size = 0 "
                                   "WHERE subject = 'oldest'"));
    }
    ASSERT_TRUE(sync());
    EXPECT_EQ(scalar("SELECT received_at FROM message WHERE subject = 'oldest'"), 5);
    {
        auto db = lock_db(*db_);
        ASSERT_TRUE(
            (*db)->execute("UPDATE folder SET uidvalidity = uidvalidity + 1 WHERE id = " + inbox));
        ASSERT_TRUE((*db)->execute(
            "UPDATE message SET uidvalidity = uidvalidity + 1 WHERE folder_id = " + inbox));
    }
    ASSERT_TRUE(sync());
    EXPECT_EQ(scalar("SELECT received_at FROM message WHERE subject = 'oldest' AND orphaned = 0"),
              883713600000);
    EXPECT_EQ(scalar("SELECT size FROM message WHERE subject = 'oldest' AND orphaned = 0"),
              std::int64_t(sizes["oldest"]));
}

TEST_F(SyncLiveTest, FlagChangesBothWays) {
    seed_message(lease_.user(), "INBOX", plain_message("one", "1"), "\\Seen $Label1");
    ASSERT_TRUE(sync());
    const std::string inbox = std::to_string(folder_id("INBOX"));
    EXPECT_EQ(scalar("SELECT flags FROM message WHERE folder_id = " + inbox), 1);

    // Server to store: a message fetched again only has its flags refreshed.
    ASSERT_EQ(doveadm({"flags", "add", "-u", lease_.user(), "\\Flagged", "mailbox", "INBOX", "all"})
                  .exit_status,
              0);
    {
        const std::int64_t id = folder_id("INBOX");
        auto db = lock_db(*db_);
        auto validity = (*db)->query_int("SELECT uidvalidity FROM folder WHERE id = " + inbox);
        ASSERT_TRUE(store::store_folder_sync_state(**db, id, *validity, 0, 0));
    }
    auto again = sync();
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(*again, (SyncReport{0, 1, 0}));
    EXPECT_EQ(scalar("SELECT flags FROM message WHERE folder_id = " + inbox), 1 | 4);

    // Store to server: only the managed flags change; the keyword stays.
    auto uidvalidity = scalar("SELECT uidvalidity FROM folder WHERE id = " + inbox);
    auto op =
        queue(store::SyncOpType::Flags, R"({"folder_id":)" + inbox + R"(,"uid":1,"uidvalidity":)" +
                                            std::to_string(uidvalidity) + R"(,"flags":4})");
    auto pushed = sync();
    ASSERT_TRUE(pushed) << pushed.error().text();
    EXPECT_EQ(details(SyncEventKind::OpsReplayed),
              std::vector<std::string>{"sync_op 回放：成功 1 / 失败 0 / 退避 0"});
    EXPECT_EQ(events_.back().detail, "全量完成：拉新 0 封；上推 1 条");
    auto flags = server_flags("INBOX");
    ASSERT_EQ(flags.size(), 1u);
    EXPECT_NE(flags[1].find("\\Flagged"), std::string::npos) << flags[1];
    EXPECT_NE(flags[1].find("$Label1"), std::string::npos) << flags[1];
    EXPECT_EQ(flags[1].find("\\Seen"), std::string::npos) << flags[1];
    EXPECT_EQ(text("SELECT state FROM sync_op WHERE id = " + std::to_string(op)), "done");
}

TEST_F(SyncLiveTest, UidvalidityChangeOrphansAndRefetches) {
    seed_message(lease_.user(), "INBOX", plain_message("one", "1"));
    seed_message(lease_.user(), "INBOX", plain_message("two", "2"));
    ASSERT_TRUE(sync());
    const std::string inbox = std::to_string(folder_id("INBOX"));
    // As if the server had recreated the mailbox under a new UIDVALIDITY.
    {
        auto db = lock_db(*db_);
        ASSERT_TRUE(
            (*db)->execute("UPDATE folder SET uidvalidity = uidvalidity + 1 WHERE id = " + inbox));
        ASSERT_TRUE((*db)->execute(
            "UPDATE message SET uidvalidity = uidvalidity + 1 WHERE folder_id = " + inbox));
    }
    auto report = sync();
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(*report, (SyncReport{2, 0, 2}));
    EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE orphaned = 1 AND folder_id = " + inbox),
              2);
    EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE orphaned = 0 AND folder_id = " + inbox),
              2);
}

TEST_F(SyncLiveTest, CancelledSyncKeepsWhatItStored) {
    seed_message(lease_.user(), "INBOX", plain_message("one", "1"));
    seed_message(lease_.user(), "INBOX", plain_message("two", "2"));
    seed_message(lease_.user(), "INBOX", kHtmlMessage);
    seed_message(lease_.user(), "INBOX", plain_message("four", "4"));
    seed_message(lease_.user(), "INBOX", plain_message("five", "5"));
    // A cancel request arrives while the third message is read, in the
    // second slice of two. The first slice may be stored by then, in part or
    // not at all: what counts is that the run stops before the third, keeps
    // exactly what it reports, and the next run fetches only the rest.
    auto cancel = new_cancel_flag();
    auto channel = std::make_shared<SyncEventChannel>();
    std::vector<std::string> sent;
    auto report = engine_run(
        [&](SyncContext& ctx) {
            ctx.events = channel;
            ctx.cancel = cancel;
            ctx.fetch_slice = 2;
            ctx.write_blob = cancels_when_written(cancel);
        },
        sent);
    drain(*channel);
    ASSERT_TRUE(report) << report.error().text();
    const std::uint64_t kept = report->pulled_new;
    EXPECT_LE(kept, 2u);
    EXPECT_EQ(
        details(SyncEventKind::Cancelled),
        std::vector<std::string>{"用户取消（INBOX 已拉取 " + std::to_string(kept) + " 封已落库）"});
    EXPECT_TRUE(details(SyncEventKind::Completed).empty());
    expect_resumed_after(kept, 5);

    // Cancelled before the first folder: nothing is listed as done.
    auto before = new_cancel_flag();
    before->store(true);
    auto none = sync(before);
    ASSERT_TRUE(none);
    ASSERT_EQ(details(SyncEventKind::Cancelled).size(), 1u);
    EXPECT_TRUE(details(SyncEventKind::Cancelled)[0].starts_with("用户取消（已完成 0/"));
}

TEST_F(SyncLiveTest, QueuedOperationsReachTheServer) {
    seed_message(lease_.user(), "INBOX", plain_message("one", "1"));
    seed_message(lease_.user(), "INBOX", plain_message("two", "2"));
    seed_message(lease_.user(), "INBOX", plain_message("three", "3"));
    ASSERT_TRUE(sync());
    const std::int64_t inbox = folder_id("INBOX");
    const std::int64_t validity =
        scalar("SELECT uidvalidity FROM folder WHERE id = " + std::to_string(inbox));
    auto message_of = [&](int uid) {
        return std::to_string(scalar("SELECT id FROM message WHERE folder_id = " +
                                     std::to_string(inbox) + " AND uid = " + std::to_string(uid)));
    };
    const std::string moved_message = message_of(1);

    const auto child =
        queue(store::SyncOpType::Append, R"({"op":"create_folder","remote_name":"Proj/Sub"})");
    const auto parent =
        queue(store::SyncOpType::Append, R"({"op":"create_folder","remote_name":"Proj"})");
    // Queued before the move of the same message: it must still reach it.
    const auto flag =
        queue(store::SyncOpType::Flags, R"({"folder_id":)" + std::to_string(inbox) +
                                            R"(,"uid":1,"uidvalidity":)" +
                                            std::to_string(validity) + R"(,"flags":4})");
    const auto move =
        queue(store::SyncOpType::Move,
              R"({"op":"move_message","message_id":)" + moved_message +
                  R"(,"source_remote":"INBOX","target_remote":"Proj","uid":1,"target_folder_id":)" +
                  std::to_string(folder_id("Archive")) + "}");
    const auto copy = queue(store::SyncOpType::Move,
                            R"({"op":"copy_message","message_id":)" + message_of(2) +
                                R"(,"source_remote":"INBOX","target_remote":"Later","uid":2})");
    const auto stale =
        queue(store::SyncOpType::Flags, R"({"folder_id":)" + std::to_string(inbox) +
                                            R"(,"uid":3,"uidvalidity":)" +
                                            std::to_string(validity + 1) + R"(,"flags":1})");
    const auto unknown = queue(store::SyncOpType::Delete, "{}");
    // Refused by the server on every try.
    const auto failing =
        queue(store::SyncOpType::Append, R"({"op":"create_folder","remote_name":"~bad"})");
    const auto after_failing =
        queue(store::SyncOpType::Append, R"({"op":"create_folder","remote_name":"Zed"})");

    auto report = sync();
    ASSERT_TRUE(report) << report.error().text();
    auto state = [&](std::int64_t id) {
        return text("SELECT state FROM sync_op WHERE id = " + std::to_string(id));
    };
    for (auto id : {child, parent, flag, move, copy, after_failing})
        EXPECT_EQ(state(id), "done") << id;
    for (auto id : {stale, unknown})
        EXPECT_EQ(state(id), "failed") << id;
    EXPECT_EQ(state(failing), "pending");
    EXPECT_EQ(details(SyncEventKind::OpsReplayed).back(), "sync_op 回放：成功 6 / 失败 2 / 退避 1");
    auto blocked = details(SyncEventKind::OpsReplayed).front();
    EXPECT_TRUE(blocked.starts_with("sync_op 回放受阻：CREATE ~bad 失败：")) << blocked;

    EXPECT_TRUE(server_has_mailbox("Proj/Sub"));
    EXPECT_TRUE(server_has_mailbox("Zed"));
    // The move left the other messages alone and carried the flag with it.
    auto in_inbox = server_flags("INBOX");
    EXPECT_EQ(in_inbox.size(), 2u);
    EXPECT_FALSE(in_inbox.contains(1));
    auto in_proj = server_flags("Proj");
    ASSERT_EQ(in_proj.size(), 1u);
    EXPECT_NE(in_proj.begin()->second.find("\\Flagged"), std::string::npos);
    // The copy created its missing target (Dovecot answers TRYCREATE).
    EXPECT_EQ(server_flags("Later").size(), 1u);
    // The local row follows to the folder the row named, with its new UID.
    EXPECT_EQ(scalar("SELECT folder_id FROM message WHERE id = " + moved_message),
              folder_id("Archive"));
    EXPECT_EQ(scalar("SELECT uid FROM message WHERE id = " + moved_message),
              in_proj.begin()->first);

    // The failing row is tried on every later sync until it is given up,
    // and no sync fails because of it.
    for (int run = 2; run <= 6; ++run) {
        auto later = sync();
        ASSERT_TRUE(later) << later.error().text();
    }
    EXPECT_EQ(state(failing), "failed");
    EXPECT_EQ(scalar("SELECT attempts FROM sync_op WHERE id = " + std::to_string(failing)), 5);
}

// A move must never expunge other messages of the source: with UID MOVE, or
// without it by UID EXPUNGE of the one message where UIDPLUS is offered. The
// local row follows with the message's UID and UIDVALIDITY in the target, so
// that the next sync recognises it there instead of storing it again.
TEST_F(SyncLiveTest, MoveLeavesOtherDeletedMessagesAndIsNotFetchedAgain) {
    for (int i = 1; i <= 3; ++i)
        seed_message(lease_.user(), "INBOX", plain_message("m" + std::to_string(i), "x"));
    ASSERT_TRUE(sync());
    // Another client has marked message 3 deleted without expunging it.
    ASSERT_EQ(
        doveadm({"flags", "add", "-u", lease_.user(), "\\Deleted", "mailbox", "INBOX", "uid", "3"})
            .exit_status,
        0);
    const std::int64_t inbox = folder_id("INBOX");
    const std::int64_t archive = folder_id("Archive");

    struct Case {
        const char* host_key;
        const char* port_key;
        std::uint32_t uid;
        bool server_move;
    };
    for (const Case& c : {Case{"IMAP_HOST", "IMAPS_PORT", 1, true},
                          Case{"IMAP_NOMOVE_HOST", "IMAPS_NOMOVE_PORT", 2, false}}) {
        SCOPED_TRACE(c.host_key);
        const std::string message = std::to_string(
            scalar("SELECT id FROM message WHERE folder_id = " + std::to_string(inbox) +
                   " AND uid = " + std::to_string(c.uid)));
        queue(store::SyncOpType::Move, move_payload(message, c.uid, "Archive", archive));
        std::vector<std::string> sent;
        auto counts = replay_over(c.host_key, c.port_key, sent);
        ASSERT_TRUE(counts) << counts.error().text();
        EXPECT_EQ(*counts, (ReplayCounts{1, 0, 0}));
        EXPECT_EQ(count_sent(sent, "UID MOVE "), c.server_move ? 1u : 0u);
        EXPECT_EQ(count_sent(sent, "UID EXPUNGE " + std::to_string(c.uid)),
                  c.server_move ? 0u : 1u);
        EXPECT_EQ(count_sent(sent, "CLOSE"), 0u);

        auto in_inbox = server_flags("INBOX");
        EXPECT_FALSE(in_inbox.contains(c.uid));
        ASSERT_TRUE(in_inbox.contains(3));
        EXPECT_NE(in_inbox[3].find("\\Deleted"), std::string::npos);
        auto in_archive = server_flags("Archive");
        ASSERT_FALSE(in_archive.empty());
        const std::uint32_t new_uid = in_archive.rbegin()->first;
        EXPECT_EQ(in_archive.rbegin()->second.find("\\Deleted"), std::string::npos);

        EXPECT_EQ(scalar("SELECT folder_id FROM message WHERE id = " + message), archive);
        EXPECT_EQ(scalar("SELECT uid FROM message WHERE id = " + message), new_uid);
        EXPECT_EQ(scalar("SELECT uidvalidity FROM message WHERE id = " + message),
                  scalar("SELECT uidvalidity FROM folder WHERE id = " + std::to_string(archive)));

        auto after = sync();
        ASSERT_TRUE(after) << after.error().text();
        EXPECT_EQ(after->pulled_new, 0u);
        EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE orphaned = 0 AND folder_id = " +
                         std::to_string(archive)),
                  static_cast<std::int64_t>(in_archive.size()));
    }
}

// Without MOVE and without UIDPLUS no command removes one message alone:
// CLOSE and EXPUNGE would also take every other message marked \Deleted in
// the source. So the originals are only marked \Deleted, and a message
// another client marked \Deleted stays as it was.
TEST_F(SyncLiveTest, MovesWithoutMoveOrUidplusExpungeNothing) {
    seed_message(lease_.user(), "INBOX", plain_message("one", "1"));
    seed_message(lease_.user(), "INBOX", plain_message("two", "2"));
    seed_message(lease_.user(), "INBOX", plain_message("kept", "3"), "\\Deleted");
    ASSERT_TRUE(sync());
    const std::int64_t inbox = folder_id("INBOX");
    const std::int64_t archive = folder_id("Archive");
    std::vector<std::string> messages;
    for (std::uint32_t uid : {1u, 2u}) {
        messages.push_back(std::to_string(
            scalar("SELECT id FROM message WHERE folder_id = " + std::to_string(inbox) +
                   " AND uid = " + std::to_string(uid))));
        queue(store::SyncOpType::Move, move_payload(messages.back(), uid, "Archive", archive));
    }
    std::vector<std::string> sent;
    auto counts = replay_over("IMAP_NOUIDPLUS_HOST", "IMAPS_NOUIDPLUS_PORT", sent);
    ASSERT_TRUE(counts) << counts.error().text();
    EXPECT_EQ(*counts, (ReplayCounts{2, 0, 0}));
    EXPECT_EQ(count_sent(sent, "UID MOVE "), 0u);
    EXPECT_EQ(count_sent(sent, "UID EXPUNGE"), 0u);
    EXPECT_EQ(count_sent(sent, "EXPUNGE"), 0u);
    EXPECT_EQ(count_sent(sent, "CLOSE"), 0u);
    auto in_inbox = server_flags("INBOX");
    ASSERT_EQ(in_inbox.size(), 3u);
    for (const auto& [uid, flags] : in_inbox)
        EXPECT_NE(flags.find("\\Deleted"), std::string::npos) << uid;
    EXPECT_EQ(server_flags("Archive").size(), 2u);
    for (const auto& message : messages)
        EXPECT_EQ(scalar("SELECT folder_id FROM message WHERE id = " + message), archive);
}

// A server that announces no UIDPLUS gives no UID for the copy a move makes.
// The row must then still end up as the one row of its message in the
// target, under the UID the message has there: kept under its UID of the
// source, it would be stored a second time by the target's next sync, or be
// taken for the other message that holds that UID in the target. With UIDPLUS
// the server's COPYUID leads to the same rows.
TEST_F(SyncLiveTest, MoveWithoutCopyuidTakesTheUidOfItsMessageInTheTarget) {
    share_inbox_uidvalidity_with_archive();
    ASSERT_TRUE(sync());
    const std::int64_t archive = folder_id("Archive");
    const std::string in_archive_sql =
        "FROM message WHERE orphaned = 0 AND folder_id = " + std::to_string(archive);
    const std::int64_t validity = mailbox_status("Archive", "uidvalidity");

    struct Case {
        const char* host_key;
        const char* port_key;
        std::uint32_t uid; // of the message in INBOX
        bool searched;
    };
    for (const Case& c : {Case{"IMAP_NOUIDPLUS_HOST", "IMAPS_NOUIDPLUS_PORT", 40, true},
                          Case{"IMAP_NOMOVE_HOST", "IMAPS_NOMOVE_PORT", 70, false}}) {
        SCOPED_TRACE(c.host_key);
        const std::string moved = "moved" + std::to_string(c.uid);
        const std::string other = "other" + std::to_string(c.uid);
        raise_next_uid("INBOX", c.uid);
        seed_message(lease_.user(), "INBOX", plain_message(moved, "m"), "\\Flagged");
        ASSERT_TRUE(sync());
        const std::string message = live_message_of(moved);
        ASSERT_EQ(scalar("SELECT uid FROM message WHERE id = " + message), c.uid);
        move_while_queued(message, c.uid, archive);
        // Meanwhile another message reaches the target under that same UID.
        raise_next_uid("Archive", c.uid);
        seed_message(lease_.user(), "Archive", plain_message(other, "o"));

        std::vector<std::string> sent;
        auto counts = replay_over(c.host_key, c.port_key, sent);
        ASSERT_TRUE(counts) << counts.error().text();
        EXPECT_EQ(*counts, (ReplayCounts{1, 0, 0}));
        EXPECT_EQ(count_sent(sent, "UID SEARCH "), c.searched ? 1u : 0u);
        auto on_server = server_flags("Archive");
        ASSERT_TRUE(on_server.contains(c.uid));
        const std::uint32_t new_uid = on_server.rbegin()->first;
        ASSERT_GT(new_uid, c.uid);
        EXPECT_NE(on_server[new_uid].find("\\Flagged"), std::string::npos);
        EXPECT_EQ(scalar("SELECT folder_id FROM message WHERE id = " + message), archive);
        EXPECT_EQ(scalar("SELECT uid FROM message WHERE id = " + message), new_uid);
        EXPECT_EQ(scalar("SELECT uidvalidity FROM message WHERE id = " + message), validity);

        auto after = sync();
        ASSERT_TRUE(after) << after.error().text();
        EXPECT_EQ(after->pulled_new, 1u); // the other message only
        EXPECT_EQ(scalar("SELECT count(*) " + in_archive_sql + " AND subject = '" + moved + "'"),
                  1);
        EXPECT_EQ(live_message_of(moved), message);
        EXPECT_EQ(text("SELECT subject " + in_archive_sql + " AND uid = " + std::to_string(c.uid)),
                  other);
        EXPECT_EQ(scalar("SELECT count(*) " + in_archive_sql),
                  static_cast<std::int64_t>(on_server.size()));
        EXPECT_EQ(scalar("SELECT message_count FROM thread WHERE id = (SELECT thread_id FROM "
                         "message WHERE id = " +
                         message + ")"),
                  1);
    }
}

// When the target does not tell which of its messages is the moved one (here
// the message has no Message-ID), the row leaves the live messages and stays
// behind in the source, where its UID is never handed out again; the target's
// next sync stores the server's copy once, even when the copy took the very
// UID the row had in the source.
TEST_F(SyncLiveTest, MoveWithoutCopyuidOfAnUnfindableMessageIsStoredOnceByTheNextSync) {
    share_inbox_uidvalidity_with_archive();
    raise_next_uid("INBOX", 30);
    seed_message(lease_.user(), "INBOX",
                 "From: a@example.com\r\nTo: bob@example.com\r\nSubject: noid\r\n\r\nx\r\n");
    ASSERT_TRUE(sync());
    const std::int64_t inbox = folder_id("INBOX");
    const std::int64_t archive = folder_id("Archive");
    const std::string message = live_message_of("noid");
    ASSERT_EQ(scalar("SELECT uid FROM message WHERE id = " + message), 30);
    move_while_queued(message, 30, archive);
    raise_next_uid("Archive", 30);

    std::vector<std::string> sent;
    auto counts = replay_over("IMAP_NOUIDPLUS_HOST", "IMAPS_NOUIDPLUS_PORT", sent);
    ASSERT_TRUE(counts) << counts.error().text();
    EXPECT_EQ(*counts, (ReplayCounts{1, 0, 0}));
    EXPECT_EQ(count_sent(sent, "UID SEARCH "), 0u);
    auto on_server = server_flags("Archive");
    ASSERT_EQ(on_server.size(), 1u);
    ASSERT_EQ(on_server.begin()->first, 30u);
    // Without UIDPLUS the original is only marked \Deleted.
    auto left = server_flags("INBOX");
    ASSERT_EQ(left.size(), 1u);
    EXPECT_NE(left.begin()->second.find("\\Deleted"), std::string::npos);
    EXPECT_EQ(scalar("SELECT orphaned FROM message WHERE id = " + message), 1);
    EXPECT_EQ(scalar("SELECT folder_id FROM message WHERE id = " + message), inbox);

    auto after = sync();
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_EQ(after->pulled_new, 1u);
    EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE orphaned = 0 AND subject = 'noid'"), 1);
    EXPECT_EQ(scalar("SELECT uid FROM message WHERE orphaned = 0 AND folder_id = " +
                     std::to_string(archive)),
              30);
    EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE orphaned = 0 AND folder_id = " +
                     std::to_string(inbox)),
              0);
}

// The source may hold the moved message's UID again by the time the replay
// gives up finding it in the target (here a row stored there under that UID
// and UIDVALIDITY): the row cannot go back, and must still leave the live
// messages rather than stay in the target under its source UID.
TEST_F(SyncLiveTest, MoveWithoutCopyuidWhoseSourceHoldsItsUidAgainLeavesTheLiveMessages) {
    share_inbox_uidvalidity_with_archive();
    raise_next_uid("INBOX", 30);
    seed_message(lease_.user(), "INBOX",
                 "From: a@example.com\r\nTo: bob@example.com\r\nSubject: noid\r\n\r\nx\r\n");
    ASSERT_TRUE(sync());
    const std::int64_t inbox = folder_id("INBOX");
    const std::int64_t archive = folder_id("Archive");
    const std::string message = live_message_of("noid");
    move_while_queued(message, 30, archive);
    const std::int64_t uidvalidity =
        scalar("SELECT uidvalidity FROM message WHERE id = " + message);
    {
        auto db = lock_db(*db_);
        store::NewMessage twin;
        twin.uuid = "twin-of-" + message;
        twin.account_id = account_id_;
        twin.folder_id = inbox;
        twin.uid = 30;
        twin.uidvalidity = uidvalidity;
        twin.subject = "noid twin";
        ASSERT_TRUE(store::upsert_message(**db, twin));
    }

    std::vector<std::string> sent;
    auto counts = replay_over("IMAP_NOUIDPLUS_HOST", "IMAPS_NOUIDPLUS_PORT", sent);
    ASSERT_TRUE(counts) << counts.error().text();
    EXPECT_EQ(*counts, (ReplayCounts{1, 0, 0}));
    EXPECT_EQ(scalar("SELECT orphaned FROM message WHERE id = " + message), 1);
    EXPECT_LT(scalar("SELECT uid FROM message WHERE id = " + message), 0);

    auto after = sync();
    ASSERT_TRUE(after) << after.error().text();
    EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE orphaned = 0 AND subject = 'noid'"), 1);
    EXPECT_EQ(scalar("SELECT folder_id FROM message WHERE orphaned = 0 AND subject = 'noid'"),
              archive);
}

// A flag change made after a queued move names the target with the UID and
// UIDVALIDITY the row had in the source. Sent as it stands, it flags the
// message the target keeps under that UID when both folders number alike
// (Archive shares the UIDVALIDITY of INBOX here), and is given up as stale
// when they do not (Lists): it must reach the moved message in the target.
TEST_F(SyncLiveTest, FlagChangeAfterAQueuedMoveReachesTheMovedMessage) {
    share_inbox_uidvalidity_with_archive();
    ASSERT_EQ(doveadm({"mailbox", "create", "-u", lease_.user(), "Lists"}).exit_status, 0);
    raise_next_uid("INBOX", 40);
    seed_message(lease_.user(), "INBOX", plain_message("moved40", "m"));
    seed_message(lease_.user(), "INBOX", plain_message("moved41", "m"));
    ASSERT_TRUE(sync());
    ASSERT_NE(mailbox_status("Lists", "uidvalidity"), mailbox_status("INBOX", "uidvalidity"));
    constexpr std::int64_t kFlags = store::kFlagSeen | store::kFlagFlagged;

    struct Case {
        std::string target;
        std::uint32_t uid; // of the message in INBOX
    };
    const std::vector<Case> cases{{"Archive", 40}, {"Lists", 41}};
    std::vector<std::string> messages;
    std::vector<std::int64_t> flag_ops;
    for (const Case& c : cases) {
        const std::string message = live_message_of("moved" + std::to_string(c.uid));
        ASSERT_EQ(scalar("SELECT uid FROM message WHERE id = " + message), c.uid);
        move_while_queued(message, c.uid, folder_id(c.target), c.target);
        flag_ops.push_back(set_flags_queued(message, kFlags));
        // Meanwhile another message reaches the target under that same UID.
        raise_next_uid(c.target, c.uid);
        seed_message(lease_.user(), c.target, plain_message("other" + std::to_string(c.uid), "o"));
        messages.push_back(message);
    }

    std::vector<std::string> sent;
    auto counts = replay_over("IMAP_HOST", "IMAPS_PORT", sent);
    ASSERT_TRUE(counts) << counts.error().text();
    EXPECT_EQ(*counts, (ReplayCounts{4, 0, 0}));
    auto after = sync();
    ASSERT_TRUE(after) << after.error().text();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.target);
        EXPECT_EQ(text("SELECT state FROM sync_op WHERE id = " + std::to_string(flag_ops[i])),
                  "done");
        auto on_server = server_flags(c.target);
        ASSERT_EQ(on_server.size(), 2u);
        ASSERT_TRUE(on_server.contains(c.uid));
        EXPECT_EQ(on_server[c.uid].find("\\Flagged"), std::string::npos) << on_server[c.uid];
        const std::uint32_t new_uid = on_server.rbegin()->first;
        ASSERT_GT(new_uid, c.uid);
        EXPECT_NE(on_server[new_uid].find("\\Flagged"), std::string::npos) << on_server[new_uid];
        EXPECT_NE(on_server[new_uid].find("\\Seen"), std::string::npos) << on_server[new_uid];

        const std::string in_target = "FROM message WHERE orphaned = 0 AND folder_id = " +
                                      std::to_string(folder_id(c.target));
        EXPECT_EQ(scalar("SELECT count(*) " + in_target), 2);
        EXPECT_EQ(scalar("SELECT uid FROM message WHERE id = " + messages[i]), new_uid);
        EXPECT_EQ(scalar("SELECT flags FROM message WHERE id = " + messages[i]), kFlags);
        EXPECT_EQ(text("SELECT subject " + in_target + " AND uid = " + std::to_string(c.uid)),
                  "other" + std::to_string(c.uid));
        EXPECT_EQ(scalar("SELECT flags " + in_target + " AND uid = " + std::to_string(c.uid)), 0);
    }
}

// While the move it follows has not reached the server, a flag change waits
// for it without spending its own tries, and it is given up with the move:
// its UID of the source names nothing the change was meant for.
TEST_F(SyncLiveTest, FlagChangeWaitsForItsPendingMoveAndIsGivenUpWithIt) {
    seed_message(lease_.user(), "INBOX", plain_message("stuck", "s"));
    ASSERT_TRUE(sync());
    std::int64_t refused = 0;
    {
        auto db = lock_db(*db_);
        // A name the server refuses to create.
        auto id = store::insert_folder(**db, account_id_, "~bad", "~bad", std::nullopt);
        ASSERT_TRUE(id) << id.error().text();
        refused = *id;
    }
    const std::string message = live_message_of("stuck");
    move_while_queued(message, 1, refused, "~bad");
    const std::int64_t flag = set_flags_queued(message, store::kFlagFlagged);
    const std::string row = "FROM sync_op WHERE id = " + std::to_string(flag);

    for (std::int64_t run = 1; run <= SYNC_OP_MAX_ATTEMPTS; ++run) {
        SCOPED_TRACE(run);
        std::vector<std::string> sent;
        auto counts = replay_over("IMAP_HOST", "IMAPS_PORT", sent);
        ASSERT_TRUE(counts) << counts.error().text();
        EXPECT_EQ(count_sent(sent, "UID STORE "), 0u);
        EXPECT_EQ(scalar("SELECT attempts " + row), 0);
        if (run < SYNC_OP_MAX_ATTEMPTS) {
            EXPECT_EQ(*counts, (ReplayCounts{0, 0, 1}));
            EXPECT_EQ(text("SELECT state " + row), "pending");
        } else {
            EXPECT_EQ(*counts, (ReplayCounts{0, 2, 0}));
            EXPECT_EQ(text("SELECT state " + row), "failed");
        }
    }
    auto in_inbox = server_flags("INBOX");
    ASSERT_EQ(in_inbox.size(), 1u);
    EXPECT_EQ(in_inbox.begin()->second.find("\\Flagged"), std::string::npos);
}

// A queued copy stands in its target at once under a UID made up there.
// Once the copy reaches the server, that row must be the one row of the copy
// in the target, under the copy's UID. Kept as it was, the target's next
// sync stores the copy a second time (a folder of its own UIDVALIDITY, here
// created by the replay), or takes the row for the other message the server
// keeps under the made-up UID (Archive, numbered like INBOX). Without
// UIDPLUS the copy's Message-ID finds it; a copy that cannot be found leaves
// the live messages and the sync stores the server's copy once. A flag
// change made on the row meanwhile reaches the copy, never the message under
// the made-up UID, and is given up with a row that found no copy.
TEST_F(SyncLiveTest, QueuedCopyEndsAsTheOneRowOfItsCopyUnderItsUid) {
    share_inbox_uidvalidity_with_archive();
    seed_message(lease_.user(), "INBOX", plain_message("copied", "c"), "\\Flagged");
    seed_message(lease_.user(), "INBOX",
                 "From: a@example.com\r\nTo: bob@example.com\r\nSubject: noid\r\n\r\nx\r\n",
                 "\\Flagged");
    ASSERT_TRUE(sync());
    const std::int64_t inbox = folder_id("INBOX");
    constexpr std::int64_t kFlags = store::kFlagSeen | store::kFlagFlagged;

    struct Case {
        const char* host_key;
        const char* port_key;
        std::string target;
        std::string subject;
        bool kept; // the local row is the one that stays
    };
    const std::vector<Case> cases{
        {"IMAP_HOST", "IMAPS_PORT", "Archive", "copied", true},
        {"IMAP_HOST", "IMAPS_PORT", "Projects", "copied", true},
        {"IMAP_NOUIDPLUS_HOST", "IMAPS_NOUIDPLUS_PORT", "Later", "copied", true},
        {"IMAP_NOUIDPLUS_HOST", "IMAPS_NOUIDPLUS_PORT", "Unnamed", "noid", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        std::int64_t target = 0;
        if (c.target == "Archive") {
            target = folder_id("Archive");
        } else {
            // A folder made here: the replay creates it on the server.
            auto db = lock_db(*db_);
            auto id = store::insert_folder(**db, account_id_, c.target, c.target, std::nullopt);
            ASSERT_TRUE(id) << id.error().text();
            target = *id;
        }
        const std::string original = std::to_string(
            scalar("SELECT id FROM message WHERE folder_id = " + std::to_string(inbox) +
                   " AND subject = '" + c.subject + "'"));
        const std::string copy = copy_while_queued(original, target, c.target);
        ASSERT_FALSE(copy.empty());
        const std::int64_t made_up = scalar("SELECT uid FROM message WHERE id = " + copy);
        const std::int64_t flag = set_flags_queued(copy, kFlags);
        const bool other = c.target == "Archive";
        if (other) // reaches the target under the made-up UID before the copy
            seed_message(lease_.user(), "Archive", plain_message("other", "o"));

        std::vector<std::string> sent;
        auto counts = replay_over(c.host_key, c.port_key, sent);
        ASSERT_TRUE(counts) << counts.error().text();
        EXPECT_EQ(*counts, (ReplayCounts{c.kept ? 2u : 1u, c.kept ? 0u : 1u, 0}));
        EXPECT_EQ(text("SELECT state FROM sync_op WHERE id = " + std::to_string(flag)),
                  c.kept ? "done" : "failed");
        auto after = sync();
        ASSERT_TRUE(after) << after.error().text();
        const std::int64_t flags = c.kept ? kFlags : store::kFlagFlagged;

        auto on_server = server_flags(c.target);
        ASSERT_EQ(on_server.size(), other ? 2u : 1u);
        const std::uint32_t copy_uid = on_server.rbegin()->first;
        EXPECT_NE(on_server[copy_uid].find("\\Flagged"), std::string::npos);
        EXPECT_EQ(on_server[copy_uid].find("\\Seen") != std::string::npos, c.kept);
        const std::string in_target =
            "FROM message WHERE orphaned = 0 AND folder_id = " + std::to_string(target);
        EXPECT_EQ(scalar("SELECT count(*) " + in_target),
                  static_cast<std::int64_t>(on_server.size()));
        EXPECT_EQ(scalar("SELECT count(*) " + in_target + " AND subject = '" + c.subject + "'"), 1);
        EXPECT_EQ(scalar("SELECT uid " + in_target + " AND subject = '" + c.subject + "'"),
                  copy_uid);
        EXPECT_EQ(scalar("SELECT flags " + in_target + " AND subject = '" + c.subject + "'"),
                  flags);
        EXPECT_EQ(scalar("SELECT orphaned FROM message WHERE id = " + copy), c.kept ? 0 : 1);
        if (other) {
            ASSERT_EQ(on_server.begin()->first, made_up);
            EXPECT_EQ(text("SELECT subject " + in_target + " AND uid = " + std::to_string(made_up)),
                      "other");
            EXPECT_EQ(scalar("SELECT flags " + in_target + " AND uid = " + std::to_string(made_up)),
                      0);
        }
        // The original stays where it was.
        EXPECT_EQ(scalar("SELECT folder_id FROM message WHERE id = " + original), inbox);
        EXPECT_EQ(scalar("SELECT orphaned FROM message WHERE id = " + original), 0);
    }
}

// A copy leaves the original where it is: its row keeps its own UID, not the
// UID the copy got in the target.
TEST_F(SyncLiveTest, CopyLeavesTheSourceRowAlone) {
    seed_message(lease_.user(), "Archive", plain_message("older", "0"));
    seed_message(lease_.user(), "INBOX", plain_message("one", "1"));
    ASSERT_TRUE(sync());
    const std::int64_t inbox = folder_id("INBOX");
    const std::string message =
        std::to_string(scalar("SELECT id FROM message WHERE folder_id = " + std::to_string(inbox)));
    const auto op = queue(
        store::SyncOpType::Append,
        R"({"op":"copy_message","message_id":)" + message +
            R"(,"source_remote":"INBOX","target_remote":"Archive","uid":1,"target_folder_id":)" +
            std::to_string(folder_id("Archive")) + "}");
    auto report = sync();
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(text("SELECT state FROM sync_op WHERE id = " + std::to_string(op)), "done");
    EXPECT_EQ(server_flags("Archive").size(), 2u);
    EXPECT_EQ(server_flags("INBOX").size(), 1u);
    EXPECT_EQ(scalar("SELECT folder_id FROM message WHERE id = " + message), inbox);
    EXPECT_EQ(scalar("SELECT uid FROM message WHERE id = " + message), 1);
}

// A refused SELECT leaves no mailbox selected on the server: the next
// operation on the mailbox selected before must select it again.
TEST_F(SyncLiveTest, RefusedSelectDoesNotLeaveAStaleSelection) {
    seed_message(lease_.user(), "INBOX", plain_message("one", "1"));
    seed_message(lease_.user(), "INBOX", plain_message("two", "2"));
    ASSERT_TRUE(sync());
    const std::int64_t inbox = folder_id("INBOX");
    const std::int64_t validity =
        scalar("SELECT uidvalidity FROM folder WHERE id = " + std::to_string(inbox));
    std::int64_t gone = 0;
    {
        // A folder the store knows but the server no longer has.
        auto db = lock_db(*db_);
        auto id =
            store::upsert_folder_from_list(**db, account_id_, "Gone", "Gone", std::nullopt, 99);
        ASSERT_TRUE(id);
        gone = *id;
        ASSERT_TRUE(store::store_folder_sync_state(**db, gone, 7, 1, 0));
    }
    const std::string message = std::to_string(
        scalar("SELECT id FROM message WHERE uid = 1 AND folder_id = " + std::to_string(inbox)));
    const auto copy = queue(store::SyncOpType::Append,
                            R"({"op":"copy_message","message_id":)" + message +
                                R"(,"source_remote":"INBOX","target_remote":"Archive","uid":1})");
    const auto on_gone =
        queue(store::SyncOpType::Flags,
              R"({"folder_id":)" + std::to_string(gone) + R"(,"uid":1,"uidvalidity":7,"flags":4})");
    const auto on_inbox =
        queue(store::SyncOpType::Flags, R"({"folder_id":)" + std::to_string(inbox) +
                                            R"(,"uid":2,"uidvalidity":)" +
                                            std::to_string(validity) + R"(,"flags":4})");
    auto report = sync();
    ASSERT_TRUE(report) << report.error().text();
    auto state = [&](std::int64_t id) {
        return text("SELECT state FROM sync_op WHERE id = " + std::to_string(id));
    };
    EXPECT_EQ(state(copy), "done");
    EXPECT_EQ(state(on_gone), "pending");
    EXPECT_EQ(state(on_inbox), "done");
    EXPECT_NE(server_flags("INBOX")[2].find("\\Flagged"), std::string::npos);
}

// Flags changed by another client while the sync runs reach it as FETCH
// responses of their own, inside the answer to a later fetch. They are not
// messages of the range and must not be stored as such.
TEST_F(SyncLiveTest, FlagUpdatesFromElsewhereAreNotStoredAsMessages) {
    seed_message(lease_.user(), "INBOX", plain_message("one", "1"));
    seed_message(lease_.user(), "INBOX", kHtmlMessage);
    seed_message(lease_.user(), "INBOX", plain_message("three", "3"));
    auto channel = std::make_shared<SyncEventChannel>();
    bool changed = false;
    std::vector<std::string> sent;
    auto report = engine_run(
        [&](SyncContext& ctx) {
            ctx.events = channel;
            // The newest two only, one at a time: message 1 stays outside.
            ctx.first_sync_cap = 2;
            ctx.fetch_slice = 1;
            ctx.write_blob = [&](std::int64_t, ByteView) -> store::StoreResult<std::string> {
                // Between the fetches of messages 2 and 3, another client flags 1.
                if (!changed)
                    changed = doveadm({"flags", "add", "-u", lease_.user(), "\\Flagged", "mailbox",
                                       "INBOX", "uid", "1"})
                                  .exit_status == 0;
                return std::string("blob");
            };
        },
        sent);
    ASSERT_TRUE(changed);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(*report, (SyncReport{2, 0, 0}));
    const std::string inbox = std::to_string(folder_id("INBOX"));
    EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE folder_id = " + inbox), 2);
    EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE subject IS NULL"), 0);
}

// A level of the hierarchy that holds no messages (listed \Noselect) is not
// selected; the sync goes on with the folders under it.
// The inbox is synchronised first, wherever the server lists it: its new mail
// is stored before that of a folder listed ahead of it.
TEST_F(SyncLiveTest, TheInboxIsSynchronisedFirst) {
    // A folder made before the inbox is ever opened is listed ahead of it.
    ASSERT_EQ(doveadm({"mailbox", "create", "-u", lease_.user(), "Aaa"}).exit_status, 0);
    seed_message(lease_.user(), "Aaa", plain_message("listed first", "a"));
    seed_message(lease_.user(), "INBOX", plain_message("new mail", "i"));
    auto report = sync();
    ASSERT_TRUE(report) << report.error().text();
    ASSERT_EQ(report->pulled_new, 2u);
    ASSERT_LT(
        scalar("SELECT sort_order FROM folder WHERE id = " + std::to_string(folder_id("Aaa"))),
        scalar("SELECT sort_order FROM folder WHERE id = " + std::to_string(folder_id("INBOX"))))
        << "the server no longer lists the folder ahead of the inbox";
    std::vector<std::string> order;
    for (const auto& e : events_)
        if (e.kind == SyncEventKind::MessageFetched)
            order.push_back(e.folder.value_or(""));
    EXPECT_EQ(order, (std::vector<std::string>{"INBOX", "Aaa"}));
    // Progress counts the folders in the order they were synchronised.
    auto inbox_done = std::find_if(events_.begin(), events_.end(), [](const SyncEvent& e) {
        return e.kind == SyncEventKind::FolderSynced && e.folder == "INBOX";
    });
    ASSERT_NE(inbox_done, events_.end());
    EXPECT_TRUE(inbox_done->detail.starts_with("文件夹 1/")) << inbox_done->detail;
}

// Two connections share the fetching: the second fetches the next folder, or
// the next slice of a folder, while the first fetches one. Every message is
// stored once, whole, in its folder, with each folder's mark at its last
// UID, also where bodies cut at the cap are fetched again for a folder or
// slice the second connection fetched.
TEST_F(SyncLiveTest, TwoConnectionsStoreEveryMessageOnceAndWhole) {
    const std::string long_text(3000, 'x'); // over the cap of 1 KiB below
    for (int n = 0; n < 9; ++n)
        seed_message(lease_.user(), "INBOX",
                     plain_message("inbox" + std::to_string(n),
                                   n % 3 == 0 ? long_text + std::to_string(n) : "short"));
    const std::vector<std::string> folders = {"A1", "A2", "A3", "A4", "A5"};
    for (const std::string& folder : folders) {
        seed_message(lease_.user(), folder, plain_message(folder + "one", "short"));
        seed_message(lease_.user(), folder, plain_message(folder + "two", long_text + folder));
    }
    // Slices of two messages, bodies asked for 1 KiB at a time.
    auto report = sync(new_cancel_flag(), SyncSlicing{2, 2048, 2000, 2048});
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->pulled_new, 19u);
    auto in = [&](const std::string& folder) {
        return " FROM message WHERE folder_id = " + std::to_string(folder_id(folder));
    };
    EXPECT_EQ(scalar("SELECT count(*)" + in("INBOX")), 9);
    EXPECT_EQ(scalar("SELECT count(DISTINCT uid)" + in("INBOX")), 9);
    EXPECT_EQ(
        scalar("SELECT last_uid FROM folder WHERE id = " + std::to_string(folder_id("INBOX"))), 9);
    for (const std::string& folder : folders) {
        SCOPED_TRACE(folder);
        EXPECT_EQ(scalar("SELECT count(*)" + in(folder)), 2);
        EXPECT_EQ(scalar("SELECT count(*)" + in(folder) + " AND body_text = '" + long_text +
                         folder + "'"),
                  1);
        EXPECT_EQ(
            scalar("SELECT last_uid FROM folder WHERE id = " + std::to_string(folder_id(folder))),
            2);
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE length(body_text) > 3000"), 3 + 5);
    EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE fetch_state <> 'full'"), 0);

    auto again = sync(new_cancel_flag(), SyncSlicing{2, 2048, 2000, 2048});
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->pulled_new, 0u);
    EXPECT_EQ(scalar("SELECT count(*) FROM message"), 19);
}

// Slices that wait for the store while it stores one share its commit, up to
// the count of messages a commit may hold; only committed messages are
// announced. A message that fails makes the transaction be rolled back and
// its slices stored again message by message: every message before the
// failing one is kept, once, with the folder's mark just after it.
TEST_F(SyncLiveTest, SlicesWaitingForTheStoreShareACommit) {
    for (int n = 1; n <= 16; ++n)
        seed_message(lease_.user(), "INBOX", plain_message("m" + std::to_string(n), "body"));
    // A slow store (every message insert takes 100 ms) lets the slices of two
    // messages fetched meanwhile wait for it; each commit records how many
    // messages went into it.
    struct Hooks {
        int inserted = 0;
        std::vector<int> commits;
    } hooks;
    sqlite3* handle = nullptr;
    {
        auto db = lock_db(*db_);
        ASSERT_TRUE(db);
        handle = (*db)->handle();
    }
    sqlite3_update_hook(
        handle,
        [](void* arg, int op, const char*, const char* table, sqlite3_int64) {
            if (op == SQLITE_INSERT && std::string_view(table) == "message") {
                ++static_cast<Hooks*>(arg)->inserted;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        },
        &hooks);
    sqlite3_commit_hook(
        handle,
        [](void* arg) {
            auto* h = static_cast<Hooks*>(arg);
            if (h->inserted > 0)
                h->commits.push_back(h->inserted);
            h->inserted = 0;
            return 0;
        },
        &hooks);
    sqlite3_rollback_hook(
        handle, [](void* arg) { static_cast<Hooks*>(arg)->inserted = 0; }, &hooks);
    auto unhook = [&] {
        sqlite3_update_hook(handle, nullptr, nullptr);
        sqlite3_commit_hook(handle, nullptr, nullptr);
        sqlite3_rollback_hook(handle, nullptr, nullptr);
    };
    auto stored_ids = [&] {
        std::set<std::int64_t> ids;
        for (const SyncEvent& e : events_)
            if (e.kind == SyncEventKind::MessageFetched)
                ids.insert(*e.new_message_id);
        return ids;
    };

    // Message 11 is refused however it is stored.
    {
        auto db = lock_db(*db_);
        ASSERT_TRUE((*db)->exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.message "
                                "WHEN new.subject = 'm11' BEGIN SELECT RAISE(ABORT, 'refused'); "
                                "END;"));
    }
    auto failed = sync(new_cancel_flag(), SyncSlicing{2, 32 * 1024 * 1024, 6});
    EXPECT_FALSE(failed);
    const std::string inbox = std::to_string(folder_id("INBOX"));
    EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE folder_id = " + inbox), 10);
    EXPECT_EQ(
        scalar("SELECT count(DISTINCT uid) FROM message WHERE uid <= 10 AND folder_id = " + inbox),
        10);
    EXPECT_EQ(scalar("SELECT last_uid FROM folder WHERE id = " + inbox), 10);
    std::set<std::int64_t> announced = stored_ids();
    EXPECT_EQ(announced.size(), 10u);
    for (std::int64_t id : announced)
        EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE id = " + std::to_string(id)), 1);

    {
        auto db = lock_db(*db_);
        ASSERT_TRUE((*db)->exec("DROP TRIGGER refuse"));
    }
    hooks.commits.clear();
    auto report = sync(new_cancel_flag(), SyncSlicing{2, 32 * 1024 * 1024, 4});
    unhook();
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->pulled_new, 6u);
    EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE folder_id = " + inbox), 16);
    EXPECT_EQ(scalar("SELECT count(DISTINCT uid) FROM message WHERE folder_id = " + inbox), 16);
    EXPECT_EQ(scalar("SELECT last_uid FROM folder WHERE id = " + inbox), 16);
    EXPECT_EQ(stored_ids().size(), 6u);
    // Three slices, stored in fewer commits than slices, none over 4.
    int total = 0;
    for (int count : hooks.commits) {
        EXPECT_LE(count, 4);
        total += count;
    }
    EXPECT_EQ(total, 6);
    EXPECT_LT(hooks.commits.size(), 3u);
}

TEST_F(SyncLiveTest, HierarchyLevelWithoutMessagesIsSkipped) {
    // Creating Proj/Sub alone leaves Proj a mere level of the hierarchy.
    seed_message(lease_.user(), "Proj/Sub", plain_message("deep", "d"));
    auto report = sync();
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->pulled_new, 1u);
    EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE folder_id = " +
                     std::to_string(folder_id("Proj/Sub"))),
              1);
    EXPECT_EQ(events_.back().detail, "全量完成：拉新 1 封");
}

// UIDs need not be dense: a range with a long empty stretch is fetched by the
// UIDs it holds, not by one request per empty slice.
TEST_F(SyncLiveTest, SparseUidRangeCostsNoRequestPerEmptySlice) {
    seed_message(lease_.user(), "INBOX", plain_message("one", "1"));
    ASSERT_TRUE(sync());
    set_inbox_next_uid(2001);
    seed_message(lease_.user(), "INBOX", plain_message("two", "2"));
    seed_message(lease_.user(), "INBOX", plain_message("three", "3"));
    std::vector<std::string> sent;
    auto report = engine_run([](SyncContext& ctx) { ctx.fetch_slice = 2; }, sent);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(*report, (SyncReport{2, 0, 0}));
    // The UIDs it holds, then headers and bodies of the one slice [2001,
    // 2002] in one request.
    EXPECT_EQ(count_sent(sent, "UID SEARCH "), 1u);
    EXPECT_EQ(count_sent(sent, "UID FETCH "), 1u);
    const std::string inbox = std::to_string(folder_id("INBOX"));
    EXPECT_EQ(scalar("SELECT last_uid FROM folder WHERE id = " + inbox), 2002);
    EXPECT_EQ(
        scalar("SELECT count(*) FROM message WHERE uid IN (2001, 2002) AND folder_id = " + inbox),
        2);
}

// A range no wider than the folder's count of messages is cut by UIDs at
// once, without asking which UIDs it holds: the first slice is fetched
// straight after the SELECT.
TEST_F(SyncLiveTest, NarrowUidRangeIsCutWithoutAskingForItsUids) {
    for (int n = 1; n <= 5; ++n)
        seed_message(lease_.user(), "INBOX", plain_message("dense" + std::to_string(n), "d"));
    std::vector<std::string> sent;
    auto report = engine_run([](SyncContext& ctx) { ctx.fetch_slice = 2; }, sent);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(*report, (SyncReport{5, 0, 0}));
    EXPECT_EQ(count_sent(sent, "UID SEARCH "), 0u);
    for (const char* slice : {"UID FETCH 1:2 ", "UID FETCH 3:4 ", "UID FETCH 5:5 "})
        EXPECT_EQ(count_sent(sent, slice), 1u) << slice;
    EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE subject LIKE 'dense%'"), 5);
    EXPECT_EQ(
        scalar("SELECT last_uid FROM folder WHERE id = " + std::to_string(folder_id("INBOX"))), 5);
}

// The bodies of a slice are asked for in requests of a bounded size, so that
// a slice of large messages is never held in memory at once.
TEST_F(SyncLiveTest, BodiesOfASliceComeInRequestsOfBoundedSize) {
    for (const char* subject : {"one", "two", "three"})
        seed_message(lease_.user(), "INBOX", plain_message(subject, std::string(300, 'x')));
    std::vector<std::string> sent;
    auto report = engine_run(
        [](SyncContext& ctx) {
            ctx.body_batch_bytes = 400;
            ctx.header_text_bytes = 400;
        },
        sent);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(*report, (SyncReport{3, 0, 0}));
    // The headers with the first byte of each body, then one request per
    // message for the rest of its body, as none came whole.
    EXPECT_EQ(count_sent(sent, "UID FETCH "), 4u);
    EXPECT_EQ(count_sent(sent, "UID FETCH 1 (UID BODY.PEEK[TEXT]<1."), 1u);
    EXPECT_EQ(count_sent(sent, "UID FETCH 3 (UID BODY.PEEK[TEXT]<1."), 1u);
    EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE fetch_state = 'full' AND body_text = '" +
                     std::string(300, 'x') + "'"),
              3);
}

// A long slice is read in two halves at once: every message is stored once,
// in UID order, with its own text and its own HTML body's blob.
TEST_F(SyncLiveTest, ALongSliceReadInHalvesKeepsEachMessageWithItsOwnParts) {
    constexpr int kMessages = 70;
    for (int n = 1; n <= kMessages; ++n) {
        const std::string id = std::to_string(n);
        seed_message(lease_.user(), "INBOX",
                     n % 4 == 0
                         ? "From: news@example.com\r\nTo: bob@example.com\r\nSubject: m" + id +
                               "\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
                               "<html><body><p>page " +
                               id + "</p></body></html>\r\n"
                         : plain_message("m" + id, "text " + id));
    }
    std::vector<std::string> sent;
    auto report = engine_run(
        [](SyncContext& ctx) {
            ctx.write_blob = [](std::int64_t, ByteView html) -> store::StoreResult<std::string> {
                // Names the blob by the page number its body holds.
                std::string text(as_text(html));
                auto at = text.find("page ");
                return "blob-" + text.substr(at + 5, text.find('<', at) - at - 5);
            };
        },
        sent);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->pulled_new, static_cast<std::uint64_t>(kMessages));
    EXPECT_EQ(count_sent(sent, "UID FETCH "), 1u); // one slice
    EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE subject = 'm' || uid"), kMessages);
    EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE uid % 4 <> 0 AND body_text = 'text ' || "
                     "uid AND body_html_ref IS NULL"),
              kMessages - kMessages / 4);
    EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE uid % 4 = 0 AND body_html_ref = 'blob-' "
                     "|| uid AND body_text LIKE 'page ' || uid || '%'"),
              kMessages / 4);
    // Stored in UID order: row ids rise with the UIDs.
    EXPECT_EQ(scalar("SELECT count(*) FROM message a JOIN message b ON a.uid < b.uid "
                     "WHERE a.id > b.id"),
              0);
    EXPECT_EQ(
        scalar("SELECT last_uid FROM folder WHERE id = " + std::to_string(folder_id("INBOX"))),
        kMessages);
}

// A run holds the connection's page cache small while it stores, and gives
// the connection its own setting back when it ends, also when it ends early.
TEST_F(SyncLiveTest, TheConnectionsCacheSettingIsItsOwnAgainAfterARun) {
    const std::int64_t own = scalar("PRAGMA cache_size");
    ASSERT_LT(own, -16 * 1024); // the store's large cache
    for (int n = 1; n <= 3; ++n)
        seed_message(lease_.user(), "INBOX", plain_message("c" + std::to_string(n), "body"));
    auto report = sync(new_cancel_flag(), SyncSlicing{1});
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->pulled_new, 3u);
    EXPECT_EQ(scalar("PRAGMA cache_size"), own);

    seed_message(lease_.user(), "INBOX", kHtmlMessage);
    auto cancel = new_cancel_flag();
    std::vector<std::string> sent;
    auto cancelled = engine_run(
        [&](SyncContext& ctx) {
            ctx.cancel = cancel;
            ctx.write_blob = cancels_when_written(cancel);
        },
        sent);
    ASSERT_TRUE(cancelled) << cancelled.error().text();
    EXPECT_EQ(scalar("PRAGMA cache_size"), own);

    // A setting already small is left as it is.
    ASSERT_TRUE((*lock_db(*db_))->exec("PRAGMA cache_size = -1024"));
    seed_message(lease_.user(), "INBOX", plain_message("c5", "body"));
    ASSERT_TRUE(sync());
    EXPECT_EQ(scalar("PRAGMA cache_size"), -1024);
}

// The log is copied into the database from a second connection while the
// slices are stored; the database stays whole and holds every message with
// its full-text entry.
TEST_F(SyncLiveTest, LogIsCopiedFromASecondConnectionWhileSlicesAreStored) {
    for (int n = 1; n <= 6; ++n)
        seed_message(lease_.user(), "INBOX", plain_message("copied" + std::to_string(n), "body"));
    std::unique_ptr<store::Database> second;
    int copies = 0;
    std::vector<std::string> sent;
    auto report = engine_run(
        [&](SyncContext& ctx) {
            ctx.fetch_slice = 2;
            ctx.checkpoint_wal = [&] {
                if (!second)
                    second = store::open_for_checkpoints(dir_ + "/orvan.db", kKeyHex).value();
                if (store::checkpoint_wal_beside(*second))
                    ++copies;
            };
        },
        sent);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(*report, (SyncReport{6, 0, 0}));
    EXPECT_GE(copies, 1);
    auto db = lock_db(*db_);
    auto integrity = (*db)->query_optional("PRAGMA integrity_check",
                                           [](store::Statement& q) { return q.text(0); });
    ASSERT_TRUE(integrity && *integrity);
    EXPECT_EQ(**integrity, "ok");
    EXPECT_TRUE((*db)->exec("INSERT INTO message_fts(message_fts) VALUES ('integrity-check');"));
    EXPECT_EQ(*(*db)->query_int("SELECT count(*) FROM message_fts WHERE message_fts MATCH 'body'"),
              6);
}

// The cap of what comes with the headers is shared out of its own budget: a
// small budget for the bodies held in flight cuts no more of them short.
TEST_F(SyncLiveTest, ASmallBodyBudgetCutsNoMoreBodiesAtTheCap) {
    for (const char* subject : {"one", "two", "three"})
        seed_message(lease_.user(), "INBOX", plain_message(subject, std::string(3000, 'v')));
    std::vector<std::string> sent;
    auto report = engine_run([](SyncContext& ctx) { ctx.body_batch_bytes = 400; }, sent);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(*report, (SyncReport{3, 0, 0}));
    EXPECT_EQ(count_sent(sent, "UID FETCH "), 1u);
    EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE length(body_text) >= 3000"), 3);
}

// Bodies come with the headers up to a cap; only those cut there are asked
// for again, in one request that names them and none that came whole.
TEST_F(SyncLiveTest, OnlyBodiesCutAtTheCapAreFetchedAgain) {
    const std::string big(3000, 'y');
    for (const char* subject : {"s1", "b2", "s3", "b4", "s5"})
        seed_message(lease_.user(), "INBOX",
                     plain_message(subject, subject[0] == 'b' ? big : std::string("small")));
    std::vector<std::string> sent;
    // 500 messages a slice within 512,000 bytes: 1,024 bytes of each body.
    auto report = engine_run(
        [](SyncContext& ctx) {
            ctx.body_batch_bytes = 512'000;
            ctx.header_text_bytes = 512'000;
        },
        sent);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(*report, (SyncReport{5, 0, 0}));
    EXPECT_EQ(count_sent(sent, "UID FETCH "), 2u);
    EXPECT_EQ(count_sent(sent, "UID FETCH 1:5 (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE "
                               "BODY.PEEK[HEADER] BODY.PEEK[TEXT]<0.1024>)"),
              1u);
    // Only the rest of each cut body, from where it was cut.
    EXPECT_EQ(count_sent(sent, "UID FETCH 2,4 (UID BODY.PEEK[TEXT]<1024."), 1u);
    EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE fetch_state = 'full'"), 5);
    EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE body_text LIKE 'small%'"), 3);
    EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE body_text = '" + big + "'"), 2);
}

// Slices of four within 8,192 bytes: each body comes with the headers up to
// 2,048 bytes, and the bodies cut there in parts of at most 4,096 bytes. A
// slice with one long body comes whole (from either connection); one with
// two goes to the store in two parts. Every message is stored once, whole,
// in UID order, with each folder's mark at its end.
TEST_F(SyncLiveTest, SlicesWithLongBodiesComeWholeOrInPartsAndKeepTheirOrder) {
    const std::string long_text(3000, 'z');
    // Per folder: which of its messages have a long body.
    const std::vector<std::pair<std::string, std::vector<bool>>> folders = {
        {"INBOX", {true, false, true, false, false, true, false, false}},
        {"P1", {false, true, false, false}},
        {"P2", {true, false, false, true}},
        {"P3", {true, true, true, true, false}},
    };
    int longs = 0;
    for (const auto& [folder, shape] : folders)
        for (std::size_t n = 0; n < shape.size(); ++n) {
            const std::string subject = folder + "-" + std::to_string(n + 1);
            seed_message(lease_.user(), folder,
                         plain_message(subject, shape[n] ? long_text + subject : "short"));
            longs += shape[n] ? 1 : 0;
        }
    auto report = sync(new_cancel_flag(), SyncSlicing{4, 8192, 2000, 8192});
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->pulled_new, 21u);
    for (const auto& [folder, shape] : folders) {
        SCOPED_TRACE(folder);
        const std::string in =
            " FROM message WHERE folder_id = " + std::to_string(folder_id(folder));
        EXPECT_EQ(scalar("SELECT count(*)" + in + " AND subject = '" + folder + "-' || uid"),
                  static_cast<std::int64_t>(shape.size()));
        EXPECT_EQ(scalar("SELECT count(*)" + in + " AND body_text = '" + long_text + folder +
                         "-' || uid"),
                  std::count(shape.begin(), shape.end(), true));
        EXPECT_EQ(scalar("SELECT count(*) FROM message a JOIN message b ON a.uid < b.uid AND "
                         "a.folder_id = b.folder_id WHERE a.id > b.id AND a.folder_id = " +
                         std::to_string(folder_id(folder))),
                  0);
        EXPECT_EQ(
            scalar("SELECT last_uid FROM folder WHERE id = " + std::to_string(folder_id(folder))),
            static_cast<std::int64_t>(shape.size()));
    }
    EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE length(body_text) >= 3000"), longs);
    EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE fetch_state <> 'full'"), 0);
    auto again = sync(new_cancel_flag(), SyncSlicing{4, 8192, 2000, 8192});
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->pulled_new, 0u);
}

// A slice whose long bodies go to the store in parts, one message a part: a
// cancel while the fourth is read keeps the parts stored before it, with the
// folder's mark just after the last one kept, and the next run fetches only
// the rest.
TEST_F(SyncLiveTest, CancelInAPartOfASliceKeepsTheEarlierPartsAndItsMark) {
    const std::string long_text(3000, 'w');
    for (int n = 1; n <= 6; ++n) {
        const std::string id = std::to_string(n);
        seed_message(lease_.user(), "INBOX",
                     n == 4 ? "From: news@example.com\r\nTo: bob@example.com\r\nSubject: p4\r\n"
                              "Content-Type: text/html; charset=utf-8\r\n\r\n<html><body><p>" +
                                  long_text + "</p></body></html>\r\n"
                            : plain_message("p" + id, long_text + id));
    }
    auto cancel = new_cancel_flag();
    std::vector<std::string> sent;
    // One slice of six; 1,024 bytes of each body with the headers, the rest
    // in parts of at most 3,072 bytes, so one body a part.
    auto report = engine_run(
        [&](SyncContext& ctx) {
            ctx.cancel = cancel;
            ctx.fetch_slice = 6;
            ctx.body_batch_bytes = 6144;
            ctx.header_text_bytes = 6144;
            ctx.write_blob = cancels_when_written(cancel);
        },
        sent);
    ASSERT_TRUE(report) << report.error().text();
    const std::uint64_t kept = report->pulled_new;
    EXPECT_LE(kept, 3u);
    expect_resumed_after(kept, 6);
    EXPECT_EQ(scalar("SELECT count(*) FROM message WHERE length(body_text) >= 3000 AND "
                     "subject = 'p' || uid"),
              6);
}

// The test server names its Sent and Trash "Sent" and "Trash", not as the
// store seeds them ("Sent Messages", "Deleted Messages"): its folders take
// the seeded ones over, with what they hold and what is queued for them.
TEST_F(SyncLiveTest, ServerFoldersOfARoleTakeOverTheSeededDefaults) {
    seed_message(lease_.user(), "INBOX", plain_message("bin", "b"));
    const std::uint32_t validity = mailbox_status("INBOX", "uidvalidity");
    std::string to_trash, sent_copy;
    {
        auto db = lock_db(*db_);
        ASSERT_TRUE(store::ensure_default_folders(**db));
        // The server's message as a sync left it, and a local sent copy.
        auto stored = [&](const std::string& folder, std::int64_t uid, std::int64_t uidvalidity) {
            store::NewMessage m;
            m.uuid = folder + std::to_string(uid);
            m.account_id = account_id_;
            m.folder_id = *(*db)->query_int(
                "SELECT id FROM folder WHERE remote_name = ?1 AND account_id = ?2", folder,
                account_id_);
            m.uid = uid;
            m.uidvalidity = uidvalidity;
            m.message_id = "<" + m.uuid + "@example.com>";
            auto r = store::upsert_message(**db, m);
            EXPECT_TRUE(r) << r.error().text();
            return r ? std::to_string(r->id) : std::string();
        };
        to_trash = stored("INBOX", 1, validity);
        sent_copy = stored("Sent Messages", 1, 0);
        const std::int64_t inbox = *(*db)->query_int(
            "SELECT id FROM folder WHERE remote_name = 'INBOX' AND account_id = ?1", account_id_);
        ASSERT_TRUE(store::store_folder_sync_state(**db, inbox, validity, 1, 0));
    }
    const std::int64_t seeded_sent = folder_id("Sent Messages");
    const std::int64_t seeded_trash = folder_id("Deleted Messages");
    move_while_queued(to_trash, 1, seeded_trash, "Deleted Messages");

    auto report = sync();
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(details(SyncEventKind::OpsReplayed),
              std::vector<std::string>{"sync_op 回放：成功 1 / 失败 0 / 退避 0"});
    const std::string account = std::to_string(account_id_);
    for (const char* role : {"inbox", "sent", "drafts", "trash", "junk"})
        EXPECT_EQ(scalar("SELECT count(*) FROM folder WHERE special_use = '" + std::string(role) +
                         "' AND account_id = " + account),
                  1)
            << role;
    EXPECT_EQ(folder_id("Sent"), seeded_sent);
    EXPECT_EQ(folder_id("Trash"), seeded_trash);
    EXPECT_EQ(scalar("SELECT is_protected FROM folder WHERE id = " + std::to_string(seeded_sent)),
              1);
    EXPECT_EQ(scalar("SELECT count(*) FROM folder WHERE remote_name IN ('Sent Messages', "
                     "'Deleted Messages')"),
              0);
    EXPECT_EQ(scalar("SELECT folder_id FROM message WHERE id = " + sent_copy), seeded_sent);
    EXPECT_EQ(scalar("SELECT folder_id FROM message WHERE orphaned = 0 AND id = " + to_trash),
              seeded_trash);
    // The move went to the server's Trash; no mailbox was made for the
    // seeded name.
    EXPECT_FALSE(server_has_mailbox("Deleted Messages"));
    EXPECT_EQ(server_flags("Trash").size(), 1u);
    EXPECT_TRUE(server_flags("INBOX").empty());

    // Later syncs and opens neither take over again nor seed again.
    ASSERT_TRUE(sync());
    auto db = lock_db(*db_);
    EXPECT_EQ(store::ensure_default_folders(**db).value(), 0);
}

} // namespace
} // namespace orvan::sync
