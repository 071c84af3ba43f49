// The application info the settings page shows and the reader window's
// event relay, through the dispatcher.

#include "api/open.hpp"
#include "commands/app_info_commands.hpp"
#include "commands/dispatcher.hpp"
#include "commands/tests/call_and_wait.hpp"
#include "shell/recording_shell.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>

namespace orvan::commands {
namespace {

using namespace std::chrono_literals;
using orvan::testing::TempDir;
using shell::RecordingShell;
using testing::call_and_wait;

// Starts the application state with different StartFacts and compares the whole answer as text, so
// the order of the keys and the spelling of null are checked as well.
TEST(AppInfo, TellsHowTheDataDirectoryWasChosen) {
    TempDir data{"orvan-app-info"};
    // Carries its own quotes because it is spliced into the expected JSON as a finished string
    // value.
    const std::string version = "\"orvan-core " ORVAN_TEST_VERSION " (schema v1)\"";
    // "explicit" and "portable" count as portable, "fallback" does not. The last case puts the
    // byte 0xFF, which is not valid UTF-8, into the old path: it must come out as the replacement
    // character and not make the answer fail.
    struct {
        StartFacts facts;
        std::string expected_tail;
    } const cases[] = {
        {{"explicit", std::nullopt, std::nullopt, "dpapi", {}},
         R"(,"portable":true,"dataMode":"explicit","migratedFrom":null,"dataNote":null,)"},
        {{"fallback", std::nullopt, "exe 旁 data 目录不可写", "dpapi", {}},
         R"(,"portable":false,"dataMode":"fallback","migratedFrom":null,)"
         R"("dataNote":"exe 旁 data 目录不可写",)"},
        {{"portable", "/home/u/.local/share/Orvan\xff", "已迁移至便携目录", "dpapi", {}},
         R"(,"portable":true,"dataMode":"portable",)"
         R"("migratedFrom":"/home/u/.local/share/Orvan�","dataNote":"已迁移至便携目录",)"},
    };
    for (const auto& c : cases) {
        AppState state{data.path(), std::make_shared<RecordingShell>(), c.facts};
        // No core has been offered yet, so the command must refuse.
        auto before = call_and_wait(state, "app_info");
        EXPECT_FALSE(before.ok);
        EXPECT_EQ(before.text, "应用核心尚未就绪（主密码解锁前不可用）");

        auto core = api::open_ephemeral_core(data.path());
        ASSERT_TRUE(core) << core.error().text();
        // The same state now answers the same call, which shows that the core alone was lacking.
        state.core_slot().offer(*core);
        auto out = call_and_wait(state, "app_info");
        ASSERT_TRUE(out.ok) << out.text;
        // The path goes through Json::dump so that characters needing an escape are written as in
        // the answer.
        EXPECT_EQ(out.text, "{\"dataDir\":" + api::Json(data.path().string()).dump() +
                                c.expected_tail + R"("keystoreKind":"ephemeral","apiVersion":)" +
                                version + R"(,"schemaVersion":1})");
    }
}

// Checks which event names the relay accepts, and that a refused call leaves nothing in the
// recording shell.
TEST(ReaderEmit, RelaysOnlyTheReaderWindowsEvents) {
    TempDir data{"orvan-reader-emit"};
    auto shell = std::make_shared<RecordingShell>();
    AppState state{data.path(), shell};

    // Mixes a number, Chinese text and quotes, so a payload that was altered or escaped twice on
    // the way would show in the comparison below.
    const api::ArgJson payload = {{"mode", "reply"}, {"mid", 42}, {"text", "中文 \"q\""}};
    auto sent =
        call_and_wait(state, "reader_emit", {{"event", "reader-win-compose"}, {"payload", payload}},
                      "reader-win");
    ASSERT_TRUE(sent.ok) << sent.text;
    EXPECT_EQ(sent.text, "null");
    ASSERT_TRUE(call_and_wait(state, "reader_emit",
                              {{"event", "orvan-reader-changed"}, {"payload", nullptr}})
                    .ok);
    // To every window (no label), the payload as it came.
    EXPECT_EQ(shell->events(), (std::vector<RecordingShell::Event>{
                                   {"reader-win-compose", payload.dump(), std::nullopt},
                                   {"orvan-reader-changed", "null", std::nullopt},
                               }));

    // A page must not forge the back end's events, nor any other.
    for (const char* event :
         {"update-result", "sync-event", "boot-stage", "reader-win-load", "tray-fetch-all",
          "Reader-Win-Compose", "reader-win-compose ", "a b", "a.b", ""}) {
        // Names must match exactly: other capitals, a trailing space or an empty name are refused,
        // just like the back end's own events.
        auto refused = call_and_wait(state, "reader_emit", {{"event", event}, {"payload", 1}});
        EXPECT_FALSE(refused.ok) << event;
        EXPECT_TRUE(refused.text.starts_with("事件广播失败: ")) << refused.text;
    }
    // A payload of null was relayed above, but a missing one fails earlier, while the arguments
    // are read, and so has a different message.
    auto missing = call_and_wait(state, "reader_emit", {{"event", "reader-win-compose"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_TRUE(missing.text.starts_with("invalid args `payload`")) << missing.text;
    // Still the two events from the accepted calls.
    EXPECT_EQ(shell->events().size(), 2u);
}

} // namespace
} // namespace orvan::commands
