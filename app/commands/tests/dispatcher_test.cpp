/*
 * Runs calls through the dispatcher against a small table of test commands, and in places against
 * the program's own table, and compares the exact text of each answer. A call carries a name, a
 * payload and a reply object. The dispatcher finds the name, reads the arguments, checks for a
 * core where the command requires one, runs the body and settles the reply, which the test sees
 * through a future. Synchronous bodies run on the caller's thread and asynchronous ones elsewhere,
 * so the bodies record their thread ids in a set shared under a mutex.
 */
#include "commands/dispatcher.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace orvan::commands {
namespace {

using namespace std::chrono_literals;

// Guards the set below, since asynchronous bodies may add to it from several threads at once.
std::mutex g_threads_mutex;
std::set<std::thread::id> g_body_threads;

void note_body_thread() {
    std::lock_guard lock(g_threads_mutex);
    g_body_threads.insert(std::this_thread::get_id());
}

// Returns its argument unchanged in value, so a test can tell from the answer which call it
// belongs to.
asio::awaitable<CommandResult> echo_value(CommandContext&, const Args& args) {
    note_body_thread();
    co_return api::Json(args.get<api::ArgJson>("value"));
}

// Uses the core without testing it for null, which relies on the table entry asking for
// CoreCheck::Required.
asio::awaitable<CommandResult> core_kind(CommandContext& ctx, const Args&) {
    co_return api::Json(ctx.core->current_keystore_kind());
}

asio::awaitable<CommandResult> throw_now(CommandContext&, const Args&) {
    throw std::runtime_error("body failed");
    // Never reached, but it makes the function a coroutine. Without it the exception would leave
    // the call itself rather than come out when the task is awaited.
    co_return api::Json();
}

asio::awaitable<CommandResult> bad_utf8(CommandContext&, const Args&) {
    // The byte 0xFF can't occur in valid UTF-8, so the result can't be written as JSON text as it
    // stands.
    co_return api::Json("a\xff");
}

// Covers both outcomes of a synchronous body: a number from zero up is echoed, a negative one
// becomes an error whose text is sent as it is.
CommandResult sync_echo(CommandContext&, const Args& args) {
    note_body_thread();
    if (args.integer("n") < 0)
        return std::unexpected(std::string("负数"));
    return api::Json(args.integer("n"));
}

// not_built_yet is listed with a null body, which must look to a caller exactly like a name that
// isn't listed. Only needs_core requires a core, so the other commands run on a state that has
// none.
constexpr std::array kTestCommands{
    async_command("echo_value", {any_json("value")}, CoreCheck::None, &echo_value),
    async_command("needs_core", {}, CoreCheck::Required, &core_kind),
    async_command("throws_now", {}, CoreCheck::None, &throw_now),
    async_command("bad_utf8_out", {}, CoreCheck::None, &bad_utf8),
    async_command("not_built_yet", {}, CoreCheck::None, nullptr),
    sync_command("sync_echo", {integer("n")}, CoreCheck::None, &sync_echo),
};
const CommandTable kTestTable{kTestCommands};

// Records the thread a call was settled on; the reply itself goes with the
// call.
class ThreadReply final : public Reply {
public:
    // The pointer belongs to the test, and its target must outlive the reply, which may be settled
    // on another thread.
    explicit ThreadReply(std::thread::id* settled_on) : settled_on_(settled_on) {}
    std::future<ReplyOutcome> outcome() { return promise_.get_future(); }

protected:
    void send_value(std::string json_text) override { finish({true, std::move(json_text)}); }
    void send_error(std::string text) override { finish({false, std::move(text)}); }

private:
    void finish(ReplyOutcome outcome) {
        *settled_on_ = std::this_thread::get_id();
        promise_.set_value(std::move(outcome));
    }
    std::promise<ReplyOutcome> promise_;
    std::thread::id* settled_on_;
};

class DispatcherTest : public ::testing::Test {
protected:
    // Dispatches and waits for the answer.
    ReplyOutcome call(const std::string& name, Payload payload,
                      const CommandTable& table = kTestTable) {
        auto reply = std::make_unique<FutureReply>();
        // The future is taken first because the reply is moved into the call on the next line.
        auto outcome = reply->outcome();
        dispatch(table, state, Call{name, std::move(payload), "main", std::move(reply)});
        if (outcome.wait_for(30s) != std::future_status::ready)
            return {false, "<never answered>"};
        return outcome.get();
    }
    ReplyOutcome call_text(const std::string& name, const char* json,
                           const CommandTable& table = kTestTable) {
        auto payload = parse_call_payload(json);
        EXPECT_TRUE(payload);
        return call(name, std::move(*payload), table);
    }

    // Starts with no core; the readiness test adds one halfway through.
    AppState state{"/nonexistent-orvan-test"};
};

TEST_F(DispatcherTest, UnknownNamesAndNamesWithoutBodyAreNotFound) {
    // Names match as a whole and by exact case: one letter short, a capital or a trailing space is
    // enough to miss.
    for (const char* name : {"not_built_yet", "echo_valu", "Echo_value", "echo_value ", "x",
                             "list_threads_count_and_more"}) {
        auto out = call_text(name, "{}");
        EXPECT_FALSE(out.ok);
        EXPECT_EQ(out.text, std::string("Command ") + name + " not found");
    }
    // Names of the program's table without a body answer the same way.
    for (const auto& spec : command_table().commands()) {
        if (spec.has_body())
            continue;
        const std::string name(spec.name);
        auto out = call_text(name, "{}", command_table());
        EXPECT_EQ(out.text, "Command " + name + " not found");
    }
}

TEST_F(DispatcherTest, SyncCommandsRunOnTheCallingThread) {
    std::thread::id settled_on;
    auto reply = std::make_unique<ThreadReply>(&settled_on);
    auto outcome = reply->outcome();
    Call c{"sync_echo", *parse_call_payload(R"({"n":7})"), "main", std::move(reply)};
    // invoke_handler is called directly so that its return value and the moment of settling can be
    // seen. True means that a handler took the call.
    ASSERT_TRUE(invoke_handler(kTestTable, state, c));
    // Settled before invoke_handler returned, on this thread.
    ASSERT_EQ(outcome.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(outcome.get().text, "7");
    EXPECT_EQ(settled_on, std::this_thread::get_id());

    EXPECT_EQ(call_text("sync_echo", R"({"n":-1})").text, "负数");
    EXPECT_EQ(call_text("sync_echo", R"({"n":"1"})").text,
              "invalid args `n` for command `sync_echo`: invalid type: string \"1\", expected i64");
}

TEST_F(DispatcherTest, AsyncCommandsReadArgumentsAndRunOffTheCallingThread) {
    const auto caller = std::this_thread::get_id();
    {
        // The set is cleared because a synchronous command in an earlier test of the same process
        // may have put this very thread into it. The lock ends with the block: the bodies take the
        // same mutex, and holding it while waiting for an answer would deadlock.
        std::lock_guard lock(g_threads_mutex);
        g_body_threads.clear();
    }
    // An argument error is answered from the task, never from the caller.
    std::thread::id settled_on;
    auto reply = std::make_unique<ThreadReply>(&settled_on);
    auto outcome = reply->outcome();
    Call c{"echo_value", *parse_call_payload(R"({"other":1})"), "main", std::move(reply)};
    ASSERT_TRUE(invoke_handler(kTestTable, state, c));
    // get() has to come before the check of settled_on, since only then is the id known to be
    // written.
    EXPECT_EQ(outcome.get().text, "invalid args `value` for command `echo_value`: command "
                                  "echo_value missing required key value");
    EXPECT_NE(settled_on, caller);

    auto ok = call_text("echo_value", R"({"value":{"b":[1,2],"a":"中"}})");
    EXPECT_TRUE(ok.ok);
    // The members come back in key order, a before b, not in the order they were sent.
    EXPECT_EQ(ok.text, R"({"a":"中","b":[1,2]})");
    std::lock_guard lock(g_threads_mutex);
    // Without this check the next one would also pass if no body had run at all.
    ASSERT_FALSE(g_body_threads.empty());
    EXPECT_FALSE(g_body_threads.contains(caller));
}

// Four threads send 400 calls between them, each stepping by four from its own start (thread 1
// sends 1, 5, 9 and so on), so every number is sent once.
TEST_F(DispatcherTest, OverlappingCallsEachSettleExactlyOnce) {
    constexpr int kCalls = 400;
    // Several callers at once, as several windows would.
    std::vector<std::thread> callers;
    std::mutex outcomes_mutex;
    // Futures are added in whatever order the threads get the lock, so each is stored with its
    // number to find the answer it should have.
    std::vector<std::pair<int, std::future<ReplyOutcome>>> tagged;
    for (int t = 0; t < 4; ++t)
        callers.emplace_back([&, t] {
            for (int i = t; i < kCalls; i += 4) {
                auto reply = std::make_unique<FutureReply>();
                auto fut = reply->outcome();
                // Every fifth call misspells the key, so 80 of the 400 fail on the argument and
                // errors are mixed in with successes.
                std::string args =
                    i % 5 == 0 ? R"({"value_":1})" : R"({"value":)" + std::to_string(i) + "}";
                dispatch(kTestTable, state,
                         Call{"echo_value", *parse_call_payload(args), "main", std::move(reply)});
                // Locked only after the dispatch, so the calls themselves can overlap.
                std::lock_guard lock(outcomes_mutex);
                tagged.emplace_back(i, std::move(fut));
            }
        });
    // Once all callers have been joined, the vector can be read without the mutex.
    for (auto& t : callers)
        t.join();
    ASSERT_EQ(tagged.size(), static_cast<std::size_t>(kCalls));
    for (auto& [i, fut] : tagged) {
        ASSERT_EQ(fut.wait_for(30s), std::future_status::ready) << i;
        auto out = fut.get();
        if (i % 5 == 0)
            EXPECT_FALSE(out.ok) << i;
        else
            EXPECT_EQ(out.text, std::to_string(i));
    }
}

TEST_F(DispatcherTest, ReadinessCheckComesAfterArgumentsAndUsesTheBareText) {
    EXPECT_EQ(call_text("needs_core", "{}").text, "应用核心尚未就绪（主密码解锁前不可用）");
    EXPECT_EQ(call_text("cancel_sync_cmd", R"({"accountId":1})", command_table()).text,
              "应用核心尚未就绪（主密码解锁前不可用）");
    // An argument error is reported before the missing core.
    EXPECT_EQ(call_text("cancel_sync_cmd", R"({"accountId":1.0})", command_table()).text,
              "invalid args `accountId` for command `cancel_sync_cmd`: invalid type: floating "
              "point `1.0`, expected i64");

    auto core = api::AppCore::create(api::AppCore::Parts{.keystore_kind = "ephemeral"});
    ASSERT_TRUE(state.core_slot().offer(core));
    EXPECT_EQ(call_text("needs_core", "{}").text, R"("ephemeral")");
    // "false" means that nothing was running to cancel: no flag is registered for account 1 yet.
    EXPECT_EQ(call_text("cancel_sync_cmd", R"({"accountId":1})", command_table()).text, "false");
    auto flag = api::CancelRegistry::insert(*core, 1);
    ASSERT_TRUE(flag);
    // With a flag registered, the same call answers "true" and sets it, as the load below shows.
    // The extra key x is ignored.
    auto answered = call_text("cancel_sync_cmd", R"({"accountId":1,"x":[]})", command_table());
    EXPECT_TRUE(answered.ok);
    EXPECT_EQ(answered.text, "true");
    EXPECT_TRUE((*flag)->load());
}

TEST_F(DispatcherTest, FailuresOfTheBodyAreStillAnswered) {
    // The exception's message reaches the page behind the prefix "join: ", so the call is answered
    // even though the body returned nothing.
    EXPECT_EQ(call_text("throws_now", "{}").text, "join: body failed");
    // Text that is not UTF-8 is replaced in the reply, never refused.
    EXPECT_EQ(call_text("bad_utf8_out", "{}").text, "\"a\xEF\xBF\xBD\"");
}

TEST_F(DispatcherTest, AnyJsonReachesAnArgumentErrorOrTheCommand) {
    // 100000 levels is far beyond the limit of 128. The payload as a whole is still accepted, and
    // the depth is reported only as an error of the argument that holds it.
    std::string deep(100000, '[');
    deep += std::string(100000, ']');
    auto too_deep = call_text("echo_value", ("{\"value\":" + deep + "}").c_str());
    EXPECT_EQ(too_deep.text,
              "invalid args `value` for command `echo_value`: JSON nested deeper than 128 levels");

    std::string big(10 * 1024 * 1024, 'x');
    auto echoed = call_text("echo_value", ("{\"value\":\"" + big + "\"}").c_str());
    // 10 MiB of plain letters need no escaping, so the reply is longer by just its two quotes:
    // 10485762 bytes.
    EXPECT_EQ(echoed.text.size(), big.size() + 2);

    auto huge = call_text("sync_echo", R"({"n":1e308})");
    EXPECT_EQ(huge.text, "invalid args `n` for command `sync_echo`: invalid type: floating point "
                         "`1e+308`, expected i64");
    // A payload of raw bytes has no named values, so the first argument looked up fails.
    auto bytes = call("sync_echo", Payload(BytesPayload{Bytes(3, 0)}));
    EXPECT_EQ(bytes.text, "invalid args `n` for command `sync_echo`: command sync_echo expected "
                          "a value for key n but the IPC call used a bytes payload");
    // A name that is not UTF-8 is just not found.
    EXPECT_EQ(call_text("echo_\xff\xfe_value", "{}").text, "Command echo_\xff\xfe_value not found");
}

TEST(ReplyDeathTest, SettlingTwiceIsAProgrammingError) {
    // The threadsafe style runs the test anew in a fresh child process, which suits a program that
    // may already have other threads running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    FutureReply reply;
    auto outcome = reply.outcome();
    reply.resolve(api::Json(1));
    EXPECT_EQ(outcome.get().text, "1");
#ifndef NDEBUG
    // The second settlement is caught by an assertion, which is compiled out when NDEBUG is
    // defined, so the death is expected only without it.
    EXPECT_DEATH(reply.reject("again"), "settles exactly once");
#endif
}

} // namespace
} // namespace orvan::commands
