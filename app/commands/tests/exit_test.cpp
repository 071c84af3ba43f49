// The end of a process that has just answered commands: the state, its
// command runtime and the core's runtime go down while the core's threads
// may still be finishing the tasks that answered. Run under the sanitizers;
// ORVAN_EXIT_ROUNDS sets how many times each case is repeated.

#include "api/open.hpp"
#include "commands/dispatcher.hpp"
#include "commands/tests/call_and_wait.hpp"
#include "shell/recording_shell.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

namespace orvan::commands {
namespace {

using namespace std::chrono_literals;

int rounds() {
    if (const char* text = std::getenv("ORVAN_EXIT_ROUNDS"); text && *text)
        return std::max(1, std::atoi(text));
    return 40;
}

// Short commands that each take a database step on the core's blocking pool.
const std::vector<std::pair<std::string, std::string>> kShortCommands = {
    {"list_accounts", "{}"},
    {"list_threads", R"({"accountId":1,"folderId":null,"offset":0,"limit":50})"},
    {"folder_stats", R"({"accountId":1})"},
    {"rules_list", R"({"accountId":null})"},
    {"pgp_list_keys", "{}"},
    {"list_outbox_count", R"({"accountId":1})"},
    {"proxy_config_get", "{}"},
};

class ExitTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               ("orvan-exit-test-" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
    }
    void TearDown() override {
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    // A state holding the only reference to a fresh in-memory core.
    std::unique_ptr<AppState> make_state() {
        auto state = std::make_unique<AppState>(dir_, std::make_shared<shell::RecordingShell>());
        auto core = api::open_ephemeral_core(dir_);
        EXPECT_TRUE(core) << (core ? "" : api::format_api_error(core.error()));
        if (core)
            state->core_slot().offer(std::move(*core));
        return state;
    }

    static std::future<ReplyOutcome> send(AppState& state, const std::string& name,
                                          const std::string& json) {
        auto payload = parse_call_payload(json);
        EXPECT_TRUE(payload) << json;
        return testing::send_call(state, name, std::move(*payload));
    }

    std::filesystem::path dir_;
};

// Every command answered, then the process state ends at once: the way
// orvan-call and the shell end after their last answer.
TEST_F(ExitTest, StateEndsRightAfterAnsweredCommands) {
    const int n = rounds();
    for (int round = 0; round < n; ++round) {
        auto state = make_state();
        for (const auto& [name, json] : kShortCommands) {
            auto outcome = send(*state, name, json);
            ASSERT_EQ(outcome.wait_for(60s), std::future_status::ready) << name;
            auto answer = outcome.get();
            EXPECT_TRUE(answer.ok) << name << ": " << answer.text;
        }
        state.reset();
    }
}

// Commands still queued or running when the state ends: they are abandoned,
// and what they hold is released without touching a runtime already gone.
TEST_F(ExitTest, StateEndsWithCommandsInFlight) {
    const int n = rounds();
    for (int round = 0; round < n; ++round) {
        auto state = make_state();
        std::vector<std::future<ReplyOutcome>> pending;
        for (int i = 0; i < 3; ++i)
            for (const auto& [name, json] : kShortCommands)
                pending.push_back(send(*state, name, json));
        // Let some of them reach the core's pool before the end.
        pending.front().wait_for(5ms);
        state.reset();
        for (auto& outcome : pending) {
            // Answered, or dropped unanswered; never left hanging.
            ASSERT_EQ(outcome.wait_for(0s), std::future_status::ready);
        }
    }
}

} // namespace
} // namespace orvan::commands
