// The rule engine on stored messages: which rules run, in what order, and
// what their actions leave in the store and in the queue of server
// operations.

#include "api/core.hpp"
#include "api/open.hpp"
#include "api/rule_engine.hpp"
#include "store/accounts.hpp"
#include "store/folders.hpp"
#include "store/messages.hpp"
#include "store/sync_ops.hpp"
#include "store/threading.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <filesystem>

namespace orvan::api {
namespace {

namespace fs = std::filesystem;

// Owns a directory for the life of the object and removes it with its contents at the end. The
// fixture keeps one for the core's files.
class TempDir {
public:
    TempDir() {
        auto templ = (fs::temp_directory_path() / "orvan-rules-XXXXXX").string();
        // mkdtemp writes the chosen name over the six X characters in place, so it needs a
        // writable string; each test thus gets a directory of its own.
        path_ = ::mkdtemp(templ.data());
    }
    ~TempDir() {
        std::error_code ec;
        // The overload with an error code does not throw, which matters in a destructor, where an
        // escaping exception would end the process.
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// What a test may vary about a message. A test names just the fields it cares about, and the
// default subject "Hello" is what the rules on "hello" match. The subject is optional so that a
// message without one can be stored.
struct Msg {
    std::optional<std::string> subject = "Hello";
    std::string from = "Alice <alice@example.org>";
    std::string to = "bob@example.org";
    std::int64_t flags = 0;
    bool attachments = false;
    std::int64_t risk = 0;
    std::int64_t uid = 0; // 0: next free
};

// Gives each test a fresh core with two accounts. The main account has an inbox, a trash folder
// and an archive without a role; the second account has one folder, used to check that rules stay
// within their account. Tests store rules and messages through the helpers, call apply, then read
// back rows and queued operations.
class RuleEngine : public ::testing::Test {
protected:
    void SetUp() override {
        auto opened = open_ephemeral_core(dir.path());
        // A fatal assertion here leaves SetUp and keeps the test body from running, so the lines
        // below can rely on core.
        ASSERT_TRUE(opened) << opened.error().text();
        core = std::move(*opened);
        account = new_account("me@example.org");
        other_account = new_account("other@example.org");
        inbox = folder(account, "INBOX", store::SpecialUse::Inbox);
        trash = folder(account, "Trash", store::SpecialUse::Trash);
        archive = folder(account, "Archive/2024", std::nullopt);
        foreign = folder(other_account, "Elsewhere", std::nullopt);
    }
    // Lets go of the core while the directory still exists; the directory is removed later, when
    // the fixture's members are destroyed.
    void TearDown() override { core.reset(); }

    // Blocks the test until the coroutine has finished on the core's runtime, so effects are in
    // place when the next line runs.
    template <class T> T run(asio::awaitable<T> task) {
        return core->runtime().block_on(std::move(task));
    }
    // Runs one piece of database work and unwraps its result, so callers get the plain value.
    template <class F> auto step(F work) {
        auto r = run(run_db_step(*core, std::move(work)));
        EXPECT_TRUE(r) << r.error().text();
        // Work with a void result has nothing to hand back; without this branch the function would
        // not compile for it.
        if constexpr (!std::is_void_v<typename decltype(r)::value_type>)
            return std::move(*r);
    }

    std::int64_t new_account(const std::string& email) {
        store::NewAccount a;
        a.uuid = "uuid-" + email;
        a.email = email;
        a.cred_ref = "cred-" + email;
        return step([a](store::Database& db) { return store::insert_account(db, a); });
    }
    // Inserts a folder and, if a role is given, sets it in the same database step. An insert error
    // or a missing role returns at once with the insert's own result.
    std::int64_t folder(std::int64_t acct, const std::string& name,
                        std::optional<store::SpecialUse> use) {
        return step([=](store::Database& db) -> store::StoreResult<std::int64_t> {
            auto id = store::insert_folder(db, acct, name, name, std::nullopt);
            if (!id || !use)
                return id;
            if (auto set = store::set_folder_special_use(db, *id, use, std::nullopt); !set)
                return std::unexpected(set.error());
            return id;
        });
    }
    // Stores a message and returns its row id, which is not its uid. A folder or account of 0
    // stands for the fixture's inbox and main account; a message for the other account needs both
    // arguments, or it lands in the wrong inbox.
    std::int64_t message(const Msg& m, std::int64_t folder_id = 0, std::int64_t acct = 0) {
        store::NewMessage n;
        // The counter moves once per message, and the lines below reuse its new value, so ids,
        // Message-IDs and arrival times all differ. The first message gets uuid "m1" and
        // received_at 1001.
        n.uuid = "m" + std::to_string(++next_uid_);
        n.account_id = acct ? acct : account;
        n.folder_id = folder_id ? folder_id : inbox;
        n.uid = m.uid ? m.uid : next_uid_;
        // The same 77 is expected in the payload of queued flag operations.
        n.uidvalidity = 77;
        n.message_id = "<" + n.uuid + "@example.org>";
        n.subject = m.subject;
        n.from_text = m.from;
        n.recipients = m.to;
        n.body_text = "body";
        n.received_at = 1000 + next_uid_;
        n.flags = m.flags;
        n.has_attachments = m.attachments;
        n.risk_flags = m.risk;
        auto out = step([n](store::Database& db) { return store::upsert_message(db, n); });
        return out.id;
    }
    // Takes conditions and actions as raw JSON text, so tests can store malformed lists as easily
    // as good ones. Without an account the rule applies to every account.
    std::int64_t rule(const std::string& conditions, const std::string& actions,
                      std::int64_t priority = 0, bool stop = false,
                      std::string trigger = "incoming", bool enabled = true,
                      std::optional<std::int64_t> acct = std::nullopt) {
        store::RuleFields f;
        f.name = "r";
        f.priority = priority;
        f.enabled = enabled;
        f.trigger = std::move(trigger);
        f.conditions_json = conditions;
        f.actions_json = actions;
        f.stop_processing = stop;
        return step([f, acct](store::Database& db) { return store::insert_rule(db, acct, f); });
    }
    // Reads the message afresh from the store, so checks see what the engine saved.
    store::MessageRecord row(std::int64_t id) {
        auto r = step([id](store::Database& db) { return store::get_message_record(db, id); });
        EXPECT_TRUE(r);
        return *r;
    }
    // Lists the main account's pending operations; one queued for the other account would not show
    // up here.
    std::vector<store::SyncOp> ops() {
        return step(
            [this](store::Database& db) { return store::list_pending_sync_ops(db, account); });
    }
    // Runs the incoming rules as the main account, whichever account the ids belong to. An error
    // fails the test but yields an empty report, so the remaining checks still run.
    RuleRunReport apply(std::vector<std::int64_t> ids) {
        auto r = run(apply_incoming_rules(*core, std::move(ids), account));
        EXPECT_TRUE(r) << r.error().text();
        return r ? *r : RuleRunReport{};
    }

    // The word is pasted into the JSON as it is, so it must not contain quotes or backslashes.
    static std::string subject_contains(const std::string& word) {
        return R"([{"field":"subject","op":"contains","value":")" + word + R"("}])";
    }

    // Members are destroyed in reverse order, so declaring the directory before the core makes it
    // outlive the core even without TearDown.
    TempDir dir;
    std::shared_ptr<AppCore> core;
    std::int64_t account = 0, other_account = 0, inbox = 0, trash = 0, archive = 0, foreign = 0;
    std::int64_t next_uid_ = 0;
};

// Each row stores one message and one rule that stars it, so the star tells whether the conditions
// matched.
TEST_F(RuleEngine, ConditionTable) {
    struct Case {
        const char* conditions;
        Msg message;
        bool matches;
    };
    // Text is compared without regard to case, also beyond ASCII (ÄRGER equals ärger), but spaces
    // in the value count: " hello" does not start "hello". An empty value matches nothing, and
    // neither does a missing subject. For has_attachment the value is trimmed and only the exact
    // word true asks for an attachment; "TRUE" or no value asks for none, so it matches a message
    // without attachments. Several conditions must all hold, as the last row shows.
    const std::vector<Case> cases = {
        {R"([{"field":"subject","op":"contains","value":"RePort"}])",
         {.subject = "MONTHLY REPORT"},
         true},
        {R"([{"field":"subject","op":"contains","value":"x"}])", {.subject = std::nullopt}, false},
        {R"([{"field":"subject","op":"equals","value":"ÄRGER"}])", {.subject = "ärger"}, true},
        {R"([{"field":"subject","op":"starts_with","value":" hello"}])",
         {.subject = "hello"},
         false},
        {R"([{"field":"subject","op":"contains","value":" hello "}])",
         {.subject = "say hello there"},
         true},
        {R"([{"field":"from","op":"starts_with","value":"alice"}])", {}, true},
        {R"([{"field":"to","op":"equals","value":"BOB@example.org"}])", {}, true},
        {R"([{"field":"to","op":"is_set","value":"bob"}])", {}, false},
        {R"([{"field":"subject","op":"contains","value":""}])", {}, false},
        {R"([{"field":"has_attachment","op":"equals","value":" true\n"}])",
         {.attachments = true},
         true},
        {R"([{"field":"has_attachment","op":"equals","value":"TRUE"}])",
         {.attachments = true},
         false},
        {R"([{"field":"has_attachment","op":"equals","value":"TRUE"}])",
         {.attachments = false},
         true},
        {R"([{"field":"has_attachment","op":"equals"}])", {.attachments = false}, true},
        {R"([{"field":"risk_flags","op":"is_set","value":null}])", {.risk = 2}, true},
        {R"([{"field":"risk_flags","op":"is_set","value":null}])", {.risk = 0}, false},
        {R"([{"field":"subject","op":"contains","value":"hel"},{"field":"from","op":"contains","value":"zed"}])",
         {},
         false},
    };
    for (const auto& c : cases) {
        const std::int64_t id = message(c.message);
        const std::int64_t r = rule(c.conditions, R"([{"kind":"mark_starred"}])");
        apply({id});
        EXPECT_EQ((row(id).flags & store::kFlagFlagged) != 0, c.matches) << c.conditions;
        // Without this the rule would act on later rows too: the one on a sender starting with
        // "alice" would star every message after it, as they all keep the default sender.
        step([r](store::Database& db) { return store::delete_rule(db, r); });
    }
}

// The rules of the first half stay stored during the second, so message b also shows that they
// still do nothing.
TEST_F(RuleEngine, WhichRulesRunAndInWhatOrder) {
    // Disabled, manual-only, another account's, an empty condition list, a
    // condition list that is an object or names a key twice: none acts.
    rule(subject_contains("hello"), R"([{"kind":"mark_read"}])", 0, false, "incoming", false);
    // The trigger "manual" keeps a rule out of incoming runs, while "both", used further down,
    // lets it in.
    rule(subject_contains("hello"), R"([{"kind":"mark_read"}])", 0, false, "manual");
    rule(subject_contains("hello"), R"([{"kind":"mark_read"}])", 0, false, "incoming", true,
         other_account);
    // An empty list could be read as "no condition fails" and so match every message; with
    // delete_local as its action that would move all new mail to the trash.
    rule("[]", R"([{"kind":"delete_local"}])");
    rule("{}", R"([{"kind":"delete_local"}])");
    // A parser that keeps the last of two equal keys would read "hello" and match. The whole list
    // must be refused instead.
    rule(R"([{"field":"subject","op":"contains","value":"nomatch","value":"hello"}])",
         R"([{"kind":"delete_local"}])");
    // Here the condition is good and matches, but the action names its kind twice, so not even the
    // first one, mark_read, may run.
    rule(subject_contains("hello"), R"([{"kind":"mark_read","kind":"delete_local"}])");
    const std::int64_t a = message({});
    EXPECT_EQ(apply({a}), (RuleRunReport{0, 0}));
    EXPECT_EQ(row(a).flags, 0);
    EXPECT_EQ(row(a).folder_id, inbox);

    // Priority 1 before 5, and the stop at priority 1 keeps the rest away;
    // "both" runs; the rule of every account runs.
    rule(subject_contains("hello"),
         R"([{"kind":"move_to_folder","param":")" + std::to_string(archive) + R"("}])", 5);
    // Stored after the move rule but with the lower priority number, so it runs first: order
    // follows priority, not insertion. Its stop flag then keeps the message in the inbox.
    rule(subject_contains("hello"), R"([{"kind":"mark_starred"}])", 1, true, "both");
    const std::int64_t b = message({});
    apply({b});
    EXPECT_EQ(row(b).flags, store::kFlagFlagged);
    EXPECT_EQ(row(b).folder_id, inbox);
}

// Follows the flags step by step. For the fresh message they go from 0 to 1 with mark_read and to
// 5 with mark_starred; the second mark_read changes nothing and queues nothing.
TEST_F(RuleEngine, FlagActionsQueueOneOperationPerChange) {
    rule(subject_contains("hello"),
         R"([{"kind":"mark_read"},{"kind":"mark_starred"},{"kind":"mark_read"}])");
    const std::int64_t fresh = message({});
    // Already has both flags, so the rule matches but there is no change to send.
    const std::int64_t seen = message({.flags = store::kFlagSeen | store::kFlagFlagged});
    // An import has no server place: its flags change here only.
    const std::int64_t import = message({});
    // Turns the row into an import directly in the database, since the message helper always
    // assigns a positive uid and 77.
    step([import](store::Database& db) -> store::StoreResult<void> {
        auto changed =
            db.execute("UPDATE message SET uid = -5, uidvalidity = 0 WHERE id = ?1", import);
        if (!changed)
            return std::unexpected(store::StoreError(changed.error()));
        return {};
    });
    // Its subject matches the rule as well; what keeps it out is that the run is for the main
    // account.
    const std::int64_t foreign_message = message({}, foreign, other_account);
    // Gone since the sync, and another account's: passed over.
    EXPECT_EQ(apply({fresh, seen, import, 9999, foreign_message}), (RuleRunReport{3, 2}));
    EXPECT_EQ(row(foreign_message).flags, 0);
    EXPECT_EQ(row(fresh).flags, 5);
    EXPECT_EQ(row(import).flags, 5);
    auto queued = ops();
    // Both operations belong to the fresh message. The import changed too, yet adds none.
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[0].op_type, store::SyncOpType::Flags);
    EXPECT_EQ(queued[0].message_id, fresh);
    EXPECT_EQ(queued[0].folder_id, inbox);
    const auto r = row(fresh);
    // Compared as text, so the key order is fixed along with the values. The payload names the
    // message by folder, uid and uidvalidity, as the server knows it.
    EXPECT_EQ(queued[0].payload_json, R"({"flags":1,"folder_id":)" + std::to_string(inbox) +
                                          R"(,"uid":)" + std::to_string(r.uid) +
                                          R"(,"uidvalidity":77})");
    // Carries the full set of flags after the change, 1 + 4 = 5, not just the one that was added.
    EXPECT_EQ(nlohmann::json::parse(queued[1].payload_json)["flags"], 5);
}

TEST_F(RuleEngine, MovesAreQueuedAsServerMoves) {
    const std::string to_archive = std::to_string(archive);
    // The last folder chosen wins: one queued move, to the archive.
    rule(subject_contains("both"), R"([{"kind":"delete_local"}])", 1);
    // A folder id may have white space around it and a single plus sign. Inside the raw string, \t
    // is a JSON escape, so the engine sees a real tab after the number.
    rule(subject_contains("both"),
         R"([{"kind":"move_to_folder","param":" +)" + to_archive + R"(\t"}])", 2);
    // Unusable folder params change nothing.
    rule(subject_contains("bad"), R"([{"kind":"move_to_folder","param":")" + to_archive +
                                      R"(x"},{"kind":"move_to_folder","param":")" +
                                      std::to_string(foreign) +
                                      R"("},{"kind":"move_to_folder","param":"+-3"},)"
                                      R"({"kind":"move_to_folder","param":"424242"},)"
                                      R"({"kind":"add_label","param":"x"},{"kind":"notify"}])");
    // The uid is set by hand so that the queued payload can be checked against a number known
    // beforehand.
    const std::int64_t both = message({.subject = "both rules", .uid = 345});
    const std::int64_t bad = message({.subject = "bad params"});
    // Both messages match a rule, but only the first one moves. The second meets an id with a
    // trailing letter, another account's folder, a double sign and an id that does not exist.
    EXPECT_EQ(apply({both, bad}), (RuleRunReport{2, 1}));
    EXPECT_EQ(row(bad).folder_id, inbox);
    const auto moved = row(both);
    EXPECT_EQ(moved.folder_id, archive);
    // The row is already in the archive locally, but its place on the server there is not known
    // yet, so it must carry a uid that counts as unplaced.
    EXPECT_TRUE(store::is_unplaced_message(moved.uid, moved.uidvalidity)) << moved.uid;
    auto queued = ops();
    // The trash chosen by the first rule leaves no trace in the queue.
    ASSERT_EQ(queued.size(), 1u);
    EXPECT_EQ(queued[0].op_type, store::SyncOpType::Move);
    EXPECT_EQ(queued[0].folder_id, archive);
    EXPECT_EQ(queued[0].message_id, both);
    // Keeps the old uid 345 and the source folder's remote name, because the row itself has lost
    // both by now and the server move needs them to find the message.
    EXPECT_EQ(queued[0].payload_json,
              R"({"message_id":)" + std::to_string(both) +
                  R"(,"op":"move_message","source_remote":"INBOX","target_folder_id":)" +
                  to_archive + R"(,"target_remote":"Archive/2024","uid":345})");
}

// The same action has two outcomes, depending on whether the account has a folder with the trash
// role.
TEST_F(RuleEngine, DeleteGoesToTrashOrSetsTheDeletedFlag) {
    rule(subject_contains("hello"), R"([{"kind":"delete_local"}])");
    const std::int64_t a = message({});
    apply({a});
    EXPECT_EQ(row(a).folder_id, trash);
    ASSERT_EQ(ops().size(), 1u);
    EXPECT_EQ(ops()[0].op_type, store::SyncOpType::Move);

    // Without a trash folder: the deleted flag, queued even when set.
    step([this](store::Database& db) {
        // Takes the role away but leaves the folder, which shows that the engine finds the trash
        // by role and not by the name "Trash".
        return store::set_folder_special_use(db, trash, std::nullopt, std::nullopt);
    });
    // Starts with the deleted flag set. For mark_read an unchanged flag queues nothing; a delete
    // must be sent all the same.
    const std::int64_t b = message({.flags = store::kFlagDeleted});
    apply({b});
    EXPECT_EQ(row(b).folder_id, inbox);
    EXPECT_EQ(row(b).flags, store::kFlagDeleted);
    auto queued = ops();
    // The first entry is still the move of message a, so the new operation is the second.
    ASSERT_EQ(queued.size(), 2u);
    EXPECT_EQ(queued[1].op_type, store::SyncOpType::Flags);
    EXPECT_EQ(nlohmann::json::parse(queued[1].payload_json)["flags"], store::kFlagDeleted);
}

TEST_F(RuleEngine, ManyRulesAndConditionsStayReadable) {
    // Builds a list of 10000 equal conditions, about 480 KB of JSON. Both subjects contain an h,
    // "Hello" because case is ignored, so the rule matches only if a list this long is still read
    // and checked.
    std::string conditions = "[";
    for (int i = 0; i < 10000; ++i)
        conditions +=
            std::string(i ? "," : "") + R"({"field":"subject","op":"contains","value":"h"})";
    conditions += "]";
    rule(conditions, R"([{"kind":"mark_read"}])");
    // The value is plain text, not a pattern: ".*" as a regular expression would match both
    // subjects, but only the second contains those two characters.
    rule(R"([{"field":"subject","op":"contains","value":".*"}])", R"([{"kind":"mark_starred"}])");
    const std::int64_t a = message({});
    const std::int64_t b = message({.subject = "hi .* there"});
    apply({a, b});
    EXPECT_EQ(row(a).flags, store::kFlagSeen);
    EXPECT_EQ(row(b).flags, store::kFlagSeen | store::kFlagFlagged);
}

} // namespace
} // namespace orvan::api
