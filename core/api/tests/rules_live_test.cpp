// Rules applied to mail freshly synchronised from the test Dovecot: what
// they change locally, and what the next synchronisation carries to the
// server.

#include "api/core.hpp"
#include "api/open.hpp"
#include "api/rule_engine.hpp"
#include "protocol/tls.hpp"
#include "store/accounts.hpp"
#include "store/folder_delete.hpp"
#include "store/folders.hpp"
#include "store/messages.hpp"
#include "store/rules.hpp"
#include "sync/full_sync.hpp"
#include "tests/support/test_env.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace orvan::api {
namespace {

using orvan::testing::doveadm;
using orvan::testing::seed_message;
using orvan::testing::test_env;

namespace fs = std::filesystem;

// Seeds a leased mailbox user on the test server, synchronises it into a temporary store, applies
// rules to the ids just stored, and then compares both sides. The fixture's step runs one piece of
// database work and run blocks on a coroutine, so the test reads as a straight sequence. Order
// matters: a first sync makes the folders known, the rules are written against their ids, a second
// sync brings the fresh mail, and a later sync is needed before the server shows what the rules
// queued. The local rows and the server's flags are looked up by subject.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The Message-ID is built from the subject, so messages with different subjects count as different
// mail, and tests can find each one by its subject on both sides. The empty line ends the headers.
std::string message(const std::string& from, const std::string& subject) {
    return "From: " + from + "\r\nTo: me@example.com\r\nSubject: " + subject + "\r\nMessage-ID: <" +
           subject + "@example.com>\r\n\r\nbody of " + subject + "\r\n";
}

class RulesLive : public ::testing::Test {
protected:
    template <class T> T run(asio::awaitable<T> task) {
        return core_->runtime().block_on(std::move(task));
    }
    // Hands the work to run_db_step and waits for it. The value is moved out to the caller, and
    // work with a void result returns nothing, which is why the return sits behind if constexpr.
    template <class F> auto step(F work) {
        auto r = run(run_db_step(*core_, std::move(work)));
        EXPECT_TRUE(r) << r.error().text();
        if constexpr (!std::is_void_v<typename decltype(r)::value_type>)
            return std::move(*r);
    }

    // The test CA has to be trusted before the first TLS connection. mkdtemp writes the final name
    // over the X characters, so the template must be a mutable string.
    void SetUp() override {
        ASSERT_TRUE(protocol::testing::add_trust_anchor_pem(read_file(test_env("ORVAN_TEST_CA"))));
        auto templ = (fs::temp_directory_path() / "orvan-rules-live-XXXXXX").string();
        dir_ = ::mkdtemp(templ.data());
        auto opened = open_ephemeral_core(dir_);
        ASSERT_TRUE(opened) << opened.error().text();
        core_ = std::move(*opened);
        store::NewAccount account;
        account.uuid = "acct-" + lease_.user();
        account.email = lease_.user() + "@example.com";
        account.cred_ref = account.uuid;
        account_ =
            step([account](store::Database& db) { return store::insert_account(db, account); });
    }
    // The core is released before its directory is removed, so the store's files are not deleted
    // under a fixture that still holds it. The error_code form keeps a failed removal from
    // throwing.
    void TearDown() override {
        core_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }

    // Synchronises the account and answers the ids of the messages stored.
    std::vector<std::int64_t> sync() {
        sync::ImapAccountConfig s;
        s.host = test_env("IMAP_HOST");
        s.port = orvan::testing::test_env_port("IMAPS_PORT");
        s.security = protocol::Security::Tls;
        s.user = lease_.user();
        s.secret = SecretBytes::from_text(lease_.password());
        auto channel = std::make_shared<sync::SyncEventChannel>();
        auto result = run(sync::full_sync(std::move(s), core_->db(), channel, {},
                                          sync::new_cancel_flag(), account_));
        EXPECT_TRUE(result) << (result ? "" : result.error().text());
        std::vector<std::int64_t> ids;
        // run has returned, so the sync is over and draining without waiting is enough. Events
        // that carry no new message id are skipped.
        while (auto event = channel->try_receive())
            if (event->new_message_id)
                ids.push_back(*event->new_message_id);
        return ids;
    }

    // Looks the id up afresh on each call, which matters for a folder that was deleted and listed
    // again, as it gets a new id. A missing folder is recorded as a failure and answered with 0.
    std::int64_t folder_id(const std::string& remote) {
        auto folders = step(
            [this](store::Database& db) { return store::list_folders_for_account(db, account_); });
        for (const auto& f : folders)
            if (f.remote_name == remote)
                return f.id;
        ADD_FAILURE() << "no folder " << remote;
        return 0;
    }

    void rule(const std::string& conditions, const std::string& actions, std::int64_t priority,
              bool enabled = true) {
        store::RuleFields f;
        f.name = "r";
        f.priority = priority;
        f.enabled = enabled;
        f.trigger = "incoming";
        f.conditions_json = conditions;
        f.actions_json = actions;
        step([f, this](store::Database& db) { return store::insert_rule(db, account_, f); });
    }

    // Subject → flags of the messages of a server mailbox.
    std::map<std::string, std::string> server(const std::string& mailbox) {
        // The flow format gives one line per message, of the form "flags=\Seen hdr.subject=news".
        // Lines without both keys are passed over.
        auto r = doveadm({"-f", "flow", "fetch", "-u", lease_.user(), "flags hdr.subject",
                          "mailbox", mailbox, "all"});
        EXPECT_EQ(r.exit_status, 0) << r.output;
        std::map<std::string, std::string> out;
        std::istringstream lines(r.output);
        for (std::string line; std::getline(lines, line);) {
            auto flags_at = line.find("flags=");
            auto subject_at = line.find("hdr.subject=");
            if (flags_at == std::string::npos || subject_at == std::string::npos)
                continue;
            // Skips the 6 characters of "flags=" and drops the blank before the next key, hence 7.
            // In "flags=\Seen hdr.subject=news" the subject key is at 12, and 12 - 0 - 7 = 5
            // characters give "\Seen". With no flags it is at 7 and the length is 0.
            auto flags = line.substr(flags_at + 6, subject_at - flags_at - 7);
            // Which session took \Recent away is the server's business.
            for (auto at = flags.find("\\Recent"); at != std::string::npos;
                 at = flags.find("\\Recent"))
                flags.erase(at, flags.size() > at + 7 && flags[at + 7] == ' ' ? 8 : 7);
            // Removing a \Recent that stood last leaves the blank before it: "\Seen \Recent"
            // becomes "\Seen ".
            while (!flags.empty() && flags.back() == ' ')
                flags.pop_back();
            // "hdr.subject=" is 12 characters long. The map keeps one entry per subject, so the
            // subjects in a mailbox must differ.
            out[line.substr(subject_at + 12)] = flags;
        }
        return out;
    }

    struct Local {
        std::int64_t folder_id = 0;
        std::int64_t uid = 0;
        std::int64_t flags = 0;
    };
    // The live rows of a subject.
    std::vector<Local> local(const std::string& subject) {
        return step([subject](store::Database& db) -> store::StoreResult<std::vector<Local>> {
            auto rows = db.query_list(
                "SELECT folder_id, uid, flags FROM message WHERE subject = ?1 AND orphaned = 0",
                [](const store::Statement& s) -> store::DbResult<Local> {
                    return Local{s.int64(0).value(), s.int64(1).value(), s.int64(2).value()};
                },
                subject);
            if (!rows)
                return std::unexpected(store::StoreError(rows.error()));
            return std::move(*rows);
        });
    }

    // Declared first, so the lease is ready before SetUp uses the user name and is given up after
    // the other members are destroyed.
    orvan::testing::ImapUserLease lease_ = orvan::testing::lease_imap_user();
    fs::path dir_;
    std::shared_ptr<AppCore> core_;
    std::int64_t account_ = 0;
};

TEST_F(RulesLive, RulesActOnFreshMailAndReachTheServer) {
    seed_message(lease_.user(), "Bills", message("shop@example.com", "old bill"));
    seed_message(lease_.user(), "Gone", message("x@example.com", "gone folder"));
    ASSERT_GE(sync().size(), 2u);
    const std::int64_t bills = folder_id("Bills");
    const std::int64_t gone = folder_id("Gone");

    // A folder deleted here after the rule was written.
    step([gone](store::Database& db) { return store::delete_folders_cascade(db, {gone}); });
    // The capital letters are deliberate input: the rule has to match the subject "invoice 42", so
    // contains ignores case. The folder id travels as a string in param.
    rule(R"([{"field":"subject","op":"contains","value":"INVOICE"}])",
         R"([{"kind":"move_to_folder","param":")" + std::to_string(bills) + R"("}])", 1);
    // Matches the invoice too. A message that one rule has moved still gets the star from another,
    // as neither rule sets the stop field.
    rule(R"([{"field":"from","op":"starts_with","value":"alice"}])", R"([{"kind":"mark_starred"}])",
         2);
    // Disabled, and it would match the invoice. If it ran, the row and the counts checked below
    // would come out differently.
    rule(R"([{"field":"subject","op":"contains","value":"invoice"}])",
         R"([{"kind":"delete_local"}])", 0, false);
    rule(R"([{"field":"subject","op":"equals","value":"news"}])", R"([{"kind":"mark_read"}])", 3);
    // Points at the id of the folder removed above. The same mailbox returns with the next sync,
    // but under another id, so this target stays missing.
    rule(R"([{"field":"subject","op":"contains","value":"stray"}])",
         R"([{"kind":"move_to_folder","param":")" + std::to_string(gone) + R"("}])", 4);

    seed_message(lease_.user(), "INBOX", message("alice@example.com", "invoice 42"));
    seed_message(lease_.user(), "INBOX", message("bob@example.com", "news"));
    seed_message(lease_.user(), "INBOX", message("carol@example.com", "stray"));
    // The deleted folder comes back from the server's list with its
    // message, under a new id: four new rows.
    auto fresh = sync();
    ASSERT_EQ(fresh.size(), 4u);
    auto report = run(apply_incoming_rules(*core_, fresh, account_));
    ASSERT_TRUE(report) << report.error().text();
    // Three messages matched; queued: the invoice's move and star, the
    // news' read mark; the stray message's target is gone.
    EXPECT_EQ(*report, (RuleRunReport{3, 3}));
    ASSERT_EQ(local("invoice 42").size(), 1u);
    // The move shows in the local rows at once, before any synchronisation has told the server.
    EXPECT_EQ(local("invoice 42")[0].folder_id, bills);
    EXPECT_EQ(local("stray")[0].folder_id, folder_id("INBOX"));

    // The next synchronisation carries the changes to the server.
    sync();
    auto inbox = server("INBOX");
    EXPECT_FALSE(inbox.contains("invoice 42"));
    EXPECT_EQ(inbox["news"], "\\Seen");
    EXPECT_EQ(inbox["stray"], "");
    auto in_bills = server("Bills");
    ASSERT_TRUE(in_bills.contains("invoice 42"));
    EXPECT_EQ(in_bills["invoice 42"], "\\Flagged");

    // The moved row took its UID in the target, so a further sync stores
    // no second copy of it.
    sync();
    // One row in Bills with exactly the flagged bit shows that neither the move nor the repeated
    // syncs added a copy or another flag.
    auto rows = local("invoice 42");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].folder_id, bills);
    EXPECT_EQ(rows[0].flags, store::kFlagFlagged);
    EXPECT_EQ(local("news")[0].flags, store::kFlagSeen);
}

} // namespace
} // namespace orvan::api
