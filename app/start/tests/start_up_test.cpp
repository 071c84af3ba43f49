// The start-up sequence on a desktop that records what it is asked: the
// windows of each credential mode, the stages of "boot-log.csv", the events
// the splash page hears, and the ways a start stops.

#include "api/open.hpp"
#include "platform/sealer/user_sealer.hpp"
#include "shell/recording_shell.hpp"
#include "start/start_up.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sstream>

namespace orvan::start {
namespace {

namespace fs = std::filesystem;
using orvan::testing::put_file;
using orvan::testing::slurp_file;
using orvan::testing::TempDir;
using shell::RecordingShell;

// Each call becomes one string in a single list, so one comparison checks which calls came, with
// what values and in what order. No window, timer or exit really happens.
class FakeHost final : public StartUpHost {
public:
    std::expected<void, std::string> build_window(const StartWindow& w) override {
        // Returns before recording, so the list names only windows that were built. The empty
        // default matches none of the labels used here.
        if (fail_build == w.label)
            return std::unexpected("cannot build " + w.label);
        // The splash, 360 by 220 and not visible, becomes
        // "built:splash:splash.html:Orvan:360x220:hidden".
        ops.push_back("built:" + w.label + ":" + w.page + ":" + w.title + ":" +
                      std::to_string(w.width) + "x" + std::to_string(w.height) +
                      (w.visible ? ":visible" : ":hidden"));
        return {};
    }
    void close_window(std::string_view label) override {
        ops.push_back("closed:" + std::string(label));
    }
    void place_over_main(std::string_view label) override {
        ops.push_back("placed:" + std::string(label));
    }
    void show_later_if_hidden(std::string_view label, std::chrono::milliseconds delay) override {
        ops.push_back("watchdog:" + std::string(label) + ":" + std::to_string(delay.count()));
    }
    // Only noted: the sequence runs on after the request, so a test also sees whatever is done
    // after it.
    void request_exit(int code) override { ops.push_back("exit:" + std::to_string(code)); }
    std::expected<void, std::string> create_tray() override {
        // The text is both the switch and the error: empty means that the tray is made.
        if (!fail_tray.empty())
            return std::unexpected(fail_tray);
        ops.push_back("tray");
        return {};
    }

    std::vector<std::string> ops;
    std::string fail_build;
    std::string fail_tray;
};

// These two open the list of every start that gets its splash built.
const std::string kSplash = "built:splash:splash.html:Orvan:360x220:hidden";
const std::string kWatchdog = "watchdog:splash:2000";

// The host records the start's own windows, while the shell records the events and the main
// window. A main window therefore never appears in the host's list and is counted on the shell.
class StartUp : public ::testing::Test {
protected:
    fs::path data() const { return home / "data"; }

    // The returned function holds its own copy of the path, as it is called after this method has
    // returned. Two key files stand for two users: what is sealed with one does not open with the
    // other.
    api::SealerSource sealer_source(const fs::path& key_file) const {
        return [key_file]()
                   -> std::expected<std::shared_ptr<const crypto::DpapiProtector>, std::string> {
            platform::UserSealerOptions options;
            options.key_file = key_file;
            // Leaves the key file as the source, so the result does not depend on the session the
            // tests run in.
            options.try_secret_service = false;
            auto made = platform::UserSealer::create(options);
            if (!made)
                return std::unexpected(made.error());
            return std::shared_ptr<const crypto::DpapiProtector>(std::move(*made));
        };
    }

    // The key file lies beside the data directory, not in it, so a test may remove the data
    // directory without losing the key. The source has to be set before the hook runs, because the
    // hook opens the store with it.
    std::unique_ptr<commands::AppState> state_for(std::string cred_mode) {
        fs::create_directories(data());
        commands::StartFacts facts;
        facts.cred_mode = std::move(cred_mode);
        auto state = std::make_unique<commands::AppState>(data(), shell, facts);
        state->set_sealer_source(sealer_source(home / "user.key"));
        return state;
    }

    // The stages of "boot-log.csv", checking that the times never go back.
    std::vector<std::string> stages() const {
        std::vector<std::string> out;
        std::istringstream log(slurp_file(data() / "boot-log.csv"));
        long previous = 0;
        for (std::string line; std::getline(log, line);) {
            // A line such as "12,db_opened" gives the time 12 and the stage "db_opened". Equal
            // times are allowed, as two stages may fall in the same millisecond; a line that does
            // not begin with a number makes stol throw and fails the test.
            const auto comma = line.find(',');
            const long ms = std::stol(line.substr(0, comma));
            EXPECT_GE(ms, previous) << line;
            previous = ms;
            out.push_back(line.substr(comma + 1));
        }
        return out;
    }

    // The payloads are kept as JSON text, so a stage name comes back with its quotation marks.
    std::vector<std::string> boot_stage_events() const {
        std::vector<std::string> out;
        for (const auto& e : shell->events())
            if (e.name == "boot-stage")
                out.push_back(e.json);
        return out;
    }

    TempDir home{"orvan-start-up"};
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    FakeHost host;
    std::ostringstream err;
};

TEST_F(StartUp, TheDefaultModeOpensTheStoreAndBuildsTheMainWindowHidden) {
    auto state = state_for("dpapi");
    ASSERT_TRUE(start_up_hook(host, *state, err));
    EXPECT_EQ(host.ops, (std::vector<std::string>{kSplash, kWatchdog, "tray"}));
    EXPECT_EQ(err.str(), "");
    EXPECT_EQ(stages(), (std::vector<std::string>{"shell_up", "db_opened", "main_built"}));
    // The log and the events differ: "migration_done" is only sent, while "shell_up" and
    // "main_built" are only logged.
    EXPECT_EQ(boot_stage_events(),
              (std::vector<std::string>{R"("db_opened")", R"("migration_done")"}));
    EXPECT_EQ(shell->main_windows_built(), 1);
    ASSERT_TRUE(state->core_slot().get());
    EXPECT_EQ(state->core_slot().get()->current_keystore_kind(), "windows-dpapi");
    EXPECT_TRUE(fs::exists(data() / "orvan.db"));
}

TEST_F(StartUp, TheInMemoryModeOpensNoDatabaseFile) {
    auto state = state_for("ephemeral");
    ASSERT_TRUE(start_up_hook(host, *state, err));
    // The stage "db_opened" is logged here too, although no file exists: it tells that the core is
    // open, not that there is a database on disk.
    EXPECT_EQ(stages(), (std::vector<std::string>{"shell_up", "db_opened", "main_built"}));
    ASSERT_TRUE(state->core_slot().get());
    EXPECT_EQ(state->core_slot().get()->current_keystore_kind(), "ephemeral");
    EXPECT_FALSE(fs::exists(data() / "orvan.db"));
    EXPECT_EQ(shell->main_windows_built(), 1);
}

TEST_F(StartUp, TheMasterPasswordModeShowsTheUnlockWindowAndOpensNothing) {
    // Only the JSON value true gives the taller window of 310. The string "true", the number 1,
    // unreadable settings and a missing file all give 210.
    struct {
        const char* settings;
        int height;
    } const cases[] = {
        {R"({"helloUnlock":true})", 310},
        {R"({"helloUnlock":"true"})", 210},
        {R"({"helloUnlock":1})", 210},
        {"not json", 210},
        {nullptr, 210},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings ? c.settings : "no file");
        // Clears the settings and the log of the round before; the host's list is shared by the
        // rounds as well and is emptied below.
        fs::remove_all(data());
        fs::create_directories(data());
        if (c.settings)
            put_file(data() / "ui-config.json", c.settings);
        host.ops.clear();
        auto state = state_for("portable");
        ASSERT_TRUE(start_up_hook(host, *state, err));
        // The splash is closed before the unlock window is built, and that window is placed only
        // once it exists.
        EXPECT_EQ(host.ops, (std::vector<std::string>{kSplash, kWatchdog, "tray", "closed:splash",
                                                      "built:unlock:unlock.html:Orvan 解锁:340x" +
                                                          std::to_string(c.height) + ":visible",
                                                      "placed:unlock"}));
        EXPECT_EQ(stages(), (std::vector<std::string>{"shell_up", "unlock_shown"}));
        EXPECT_FALSE(state->core_slot().get());
        EXPECT_FALSE(fs::exists(data() / "orvan.db"));
    }
    // The shell is shared by all rounds, so this and the next check cover every one of them.
    EXPECT_EQ(shell->main_windows_built(), 0);
    EXPECT_TRUE(boot_stage_events().empty());
}

TEST_F(StartUp, AStoreThatCannotBeOpenedEndsTheStartWithExitCode1) {
    // A store sealed for another user: its data key does not open here.
    {
        auto made = sealer_source(home / "other-user.key")();
        ASSERT_TRUE(made);
        fs::create_directories(data());
        // Creates the store with the other user's key. The core ends with this block, so the store
        // is closed again before the start tries it.
        auto core = api::open_core(data() / "orvan.db", data(), std::nullopt, *made);
        ASSERT_TRUE(core) << core.error().text();
    }
    auto state = state_for("dpapi");
    // The hook itself succeeds: a store that fails to open is told by the line and the exit
    // request, not by the returned error, which is for windows that cannot be built.
    ASSERT_TRUE(start_up_hook(host, *state, err));
    EXPECT_EQ(host.ops, (std::vector<std::string>{kSplash, kWatchdog, "tray", "exit:1"}));
    const auto line = err.str();
    EXPECT_TRUE(line.starts_with("Orvan core 初始化失败: 密钥层: ")) << line;
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    EXPECT_EQ(stages(), (std::vector<std::string>{"shell_up"}));
    EXPECT_FALSE(state->core_slot().get());
    EXPECT_EQ(shell->main_windows_built(), 0);
}

TEST_F(StartUp, ATrayIconThatCannotBeMadeEndsTheStartWithExitCode1) {
    host.fail_tray = "no session bus";
    auto state = state_for("dpapi");
    ASSERT_TRUE(start_up_hook(host, *state, err));
    EXPECT_EQ(err.str(), "Orvan 托盘初始化失败: no session bus\n");
    // The tray comes before the store, so a failure here leaves no database file behind.
    EXPECT_EQ(host.ops, (std::vector<std::string>{kSplash, kWatchdog, "exit:1"}));
    EXPECT_EQ(stages(), (std::vector<std::string>{"shell_up"}));
    EXPECT_FALSE(state->core_slot().get());
    EXPECT_FALSE(fs::exists(data() / "orvan.db"));
}

TEST_F(StartUp, AWindowThatCannotBeBuiltStopsTheStartWithTheFrameworksError) {
    host.fail_build = "splash";
    auto state = state_for("dpapi");
    auto failed = start_up_hook(host, *state, err);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "cannot build splash");
    // The splash is built before the first stage is logged, so this start leaves no log at all.
    EXPECT_FALSE(fs::exists(data() / "boot-log.csv"));

    host.fail_build = "unlock";
    auto locked = state_for("portable");
    ASSERT_FALSE(start_up_hook(host, *locked, err));

    // The start before this one got past the splash and may have logged; without its file,
    // stages() reads only the start that follows.
    fs::remove(data() / "boot-log.csv");
    // The main window is built by the shell, so its failure is set there. The host's setting still
    // names the unlock window, which the in-memory mode does not build.
    shell->fail_main_window("no main window");
    auto opened = state_for("ephemeral");
    auto no_main = start_up_hook(host, *opened, err);
    ASSERT_FALSE(no_main);
    EXPECT_EQ(no_main.error(), "no main window");
    // The store was open by then, but "main_built" is logged only once the window exists.
    EXPECT_EQ(stages(), (std::vector<std::string>{"shell_up", "db_opened"}));
}

} // namespace
} // namespace orvan::start
