// The framework under a real display: pages from the scheme, the command
// bridge, events, the grants and the attacks the bridge must withstand.

#include "framework/framework_commands.hpp"
#include "framework/tests/gui_harness.hpp"

#include <gtest/gtest.h>
#include <libsoup/soup.h>

#include "framework/render_node.hpp"

#include <csignal>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <unistd.h>

namespace orvan::framework::testing {
namespace {

using nlohmann::json;

class FrameworkTest : public ::testing::Test {
protected:
    void TearDown() override { close_all_windows(); }
};

std::string expected_policy() {
    return page_policy(kPagePolicy, embedded_pages().script_hashes);
}

// Calls a command through the page's own bridge and yields
// {"ok": value} or {"error": message}.
json invoke(Window& window, std::string_view cmd, std::string_view args_json = "{}") {
    const std::string body = "try { return { ok: await window.__orvan.invoke(" + json(cmd).dump() +
                             ", " + std::string(args_json) +
                             ") }; } catch (e) { return { error: e.message }; }";
    auto result = run_js(window, body);
    if (!result)
        return {{"script", result.error()}};
    return *result;
}

TEST_F(FrameworkTest, EachPageLoadsFromTheSchemeWithThePolicyHeader) {
    struct Case {
        const char* label;
        const char* page;
        const char* title;
    };
    const Case cases[] = {{"main", "index.html", "主窗口 · main"},
                          {"splash", "splash.html", "启动 · splash"},
                          {"unlock", "unlock.html", "解锁 · unlock"},
                          {"syncwin", "sync-progress.html", "收取邮件 · sync progress"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.page);
        Window& window = open_page(c.label, c.page);
        EXPECT_EQ(window.uri(), std::string("orvan://app/") + c.page);
        // The page's own response, as the scheme serves it.
        EXPECT_EQ(run_js(window, R"js(
            const r = await fetch(location.href);
            return [r.headers.get('content-security-policy'), r.headers.get('x-content-type-options'),
                    r.headers.get('content-type')];)js"),
                  json({expected_policy(), "nosniff", "text/html"}));
        EXPECT_EQ(run_js(window, "return document.getElementById('title').textContent;"),
                  json(c.title));
        // The page script came from the same origin under that policy.
        EXPECT_EQ(run_js(window, "return typeof window.__orvan.invoke;"), json("function"));
        EXPECT_TRUE(save_snapshot(window, std::string("framework-") + c.label));
    }
}

TEST_F(FrameworkTest, ThePolicyCarriesAHashOfEveryScriptAndNoInlineScriptRuns) {
    const auto policy = expected_policy();
    ASSERT_FALSE(embedded_pages().script_hashes.empty());
    for (const auto hash : embedded_pages().script_hashes)
        EXPECT_NE(policy.find(hash), std::string::npos) << hash;
    Window& window = open_page("main", "index.html");
    // index.html holds <script>window.inlineRan = true;</script>.
    EXPECT_EQ(run_js(window, "return window.inlineRan === undefined;"), json(true));
}

TEST_F(FrameworkTest, FilesAreServedWithTheirTypeAndAnythingElseIs404) {
    Window& window = open_page("main", "index.html");
    const auto fetched = run_js(window, R"js(
        const out = {};
        for (const path of ['assets/test-page.js', 'assets/test.css', 'missing.html',
                            'assets/../../etc/passwd', 'index.html/', 'splash', 'a%2fb.html']) {
          const r = await fetch(path);
          out[path] = { status: r.status, type: r.headers.get('content-type'),
                        nosniff: r.headers.get('x-content-type-options') };
        }
        return out;)js");
    ASSERT_TRUE(fetched) << fetched.error();
    const json& out = *fetched;
    EXPECT_EQ(out["assets/test-page.js"]["status"], 200);
    EXPECT_EQ(out["assets/test-page.js"]["type"], "text/javascript");
    EXPECT_EQ(out["assets/test.css"]["type"], "text/css");
    for (const auto* path :
         {"missing.html", "assets/../../etc/passwd", "index.html/", "splash", "a%2fb.html"})
        EXPECT_EQ(out[path]["status"], 404) << path;
    for (const auto& [path, response] : out.items())
        EXPECT_EQ(response["nosniff"], "nosniff") << path;
}

TEST_F(FrameworkTest, APageCallsACommandAndGetsItsAnswer) {
    Window& window = open_page("main", "index.html");
    const json value = {{"text", "你好"}, {"list", {1, 2.5, nullptr, true}}};
    EXPECT_EQ(invoke(window, "test_echo", json({{"value", value}}).dump()), json({{"ok", value}}));
    // An asynchronous command answers from a worker thread.
    EXPECT_EQ(invoke(window, "test_async_echo", R"({"value": "从线程"})"),
              json({{"ok", "从线程"}}));
    // The error text comes back exactly.
    EXPECT_EQ(invoke(window, "test_fail"), json({{"error", "失败: 测试要求的错误 (on purpose)"}}));
    EXPECT_EQ(invoke(window, "no_such_command"),
              json({{"error", "Command no_such_command not found"}}));
    EXPECT_EQ(invoke(window, "test_echo", "{}"),
              json({{"error", "invalid args `value` for command `test_echo`: command test_echo "
                              "missing required key value"}}));
}

TEST_F(FrameworkTest, EventsReachEveryListeningWindowInOrderFromAnyThread) {
    Window& main = open_page("main", "index.html");
    Window& reader = open_page("reader-win", "index.html");
    Window& deaf = open_page("splash", "splash.html");
    for (Window* window : {&main, &reader})
        ASSERT_EQ(invoke(*window, "event:listen", R"({"event": "test-seq"})"),
                  json({{"ok", nullptr}}));

    constexpr int kEvents = 200;
    std::thread emitter([] {
        for (int i = 0; i < kEvents; ++i)
            ASSERT_TRUE(framework().emit("test-seq", std::to_string(i)));
    });
    // Emitting from the main thread as well: each thread's events keep their order.
    for (int i = 0; i < kEvents; ++i)
        ASSERT_TRUE(framework().emit("test-seq", json({{"main", i}}).dump()));
    emitter.join();

    const auto received = [](Window& window) {
        return run_js(window, "return window.testEvents.filter(e => e.event === 'test-seq')"
                              ".map(e => e.payload);")
            .value_or(json::array());
    };
    for (Window* window : {&main, &reader}) {
        ASSERT_TRUE(pump_until([&] { return received(*window).size() == 2 * kEvents; }))
            << window->label() << " got " << received(*window).size();
        int next_worker = 0;
        int next_main = 0;
        for (const auto& payload : received(*window)) {
            if (payload.is_number())
                EXPECT_EQ(payload, next_worker++);
            else
                EXPECT_EQ(payload["main"], next_main++);
        }
    }
    EXPECT_TRUE(received(deaf).empty());

    // One window only, and unlistening stops delivery.
    ASSERT_TRUE(framework().emit("test-seq", "\"only reader\"", "reader-win"));
    ASSERT_TRUE(pump_until([&] { return received(reader).size() == 2 * kEvents + 1; }));
    ASSERT_EQ(invoke(reader, "event:unlisten", R"({"event": "test-seq"})"),
              json({{"ok", nullptr}}));
    ASSERT_TRUE(framework().emit("test-seq", "\"after\""));
    ASSERT_TRUE(pump_until([&] { return received(main).size() == 2 * kEvents + 1; }));
    pump_for(200ms);
    EXPECT_EQ(received(main).back(), "after");
    EXPECT_EQ(received(reader).back(), "only reader");
    EXPECT_EQ(received(main).size(), 2 * kEvents + 1);
}

// A run of payloads goes to each listening window in one delivery, between
// the single events sent before and after it; a page hears them whole, or
// one by one when it takes them so.
TEST_F(FrameworkTest, ARunOfPayloadsReachesEachWindowInOneDeliveryInOrder) {
    Window& main = open_page("main", "index.html");
    Window& reader = open_page("reader-win", "index.html");
    Window& deaf = open_page("splash", "splash.html");
    ASSERT_EQ(run_js(main, "return window.receiveWhole();"), json(true));
    // Its handler fails on one payload: the later ones still come.
    ASSERT_TRUE(run_js(reader, "window.throwOnEvent = (e, p) => p === 2; return true;"));
    for (Window* window : {&main, &reader})
        ASSERT_EQ(invoke(*window, "event:listen", R"({"event": "test-seq"})"),
                  json({{"ok", nullptr}}));

    std::thread emitter([] {
        ASSERT_TRUE(framework().emit("test-seq", "0"));
        const std::vector<std::string> run = {"1", "{not json", "2", R"({"n":"三"})"};
        // The payload that is no JSON is left out, and said so.
        EXPECT_FALSE(framework().emit_each("test-seq", run));
        ASSERT_TRUE(framework().emit("test-seq", "4"));
    });
    emitter.join();
    const std::vector<std::string> none;
    EXPECT_TRUE(framework().emit_each("test-seq", none));
    EXPECT_FALSE(framework().emit_each("bad name", std::vector<std::string>{"1"}));

    const json in_order = {0, 1, 2, {{"n", "三"}}, 4};
    const auto received = [](Window& window) {
        return run_js(window, "return window.testEvents.map(e => e.payload);")
            .value_or(json::array());
    };
    for (Window* window : {&main, &reader}) {
        ASSERT_TRUE(pump_until([&] { return received(*window).size() >= 5; }))
            << window->label() << " got " << received(*window);
        EXPECT_EQ(received(*window), in_order) << window->label();
    }
    EXPECT_EQ(run_js(main, "return window.testDeliveries.map(d => d.payloads);"),
              json({{0}, {1, 2, {{"n", "三"}}}, {4}}));
    pump_for(100ms);
    EXPECT_TRUE(received(deaf).empty());
}

// What a page that listens late is handed: the last kept payloads, in
// order, in one delivery, whether they were sent one by one or together.
TEST_F(FrameworkTest, APageListeningLateHearsTheKeptPayloadsInOneDelivery) {
    framework().keep_for_late_listeners("test-kept");
    std::vector<std::string> run;
    for (int i = 1; i <= 40; ++i)
        run.push_back(std::to_string(i));
    ASSERT_TRUE(framework().emit("test-kept", "0"));
    ASSERT_TRUE(framework().emit_each("test-kept", run));
    ASSERT_TRUE(framework().emit("test-kept", "41"));
    // Sent to one window only: not kept.
    ASSERT_TRUE(framework().emit("test-kept", "-1", "main"));

    Window& late = open_page("main", "index.html");
    ASSERT_EQ(run_js(late, "return window.receiveWhole();"), json(true));
    ASSERT_EQ(invoke(late, "event:listen", R"({"event": "test-kept"})"), json({{"ok", nullptr}}));
    ASSERT_TRUE(framework().emit_each("test-kept", std::vector<std::string>{"42", "43"}));
    framework().stop_keeping("test-kept");

    json kept = json::array();
    for (int i = 41 - static_cast<int>(Framework::kKeptPayloads) + 1; i <= 41; ++i)
        kept.push_back(i);
    const auto deliveries = [&] {
        return run_js(late, "return window.testDeliveries.map(d => d.payloads);")
            .value_or(json::array());
    };
    ASSERT_TRUE(pump_until([&] { return deliveries().size() >= 2; })) << deliveries();
    EXPECT_EQ(deliveries(), json({kept, {42, 43}}));
}

TEST_F(FrameworkTest, APageEmitsToEveryListeningWindow) {
    Window& main = open_page("main", "index.html");
    Window& sync = open_page("syncwin", "sync-progress.html");
    ASSERT_EQ(invoke(sync, "event:listen", R"({"event": "sync-theme"})"), json({{"ok", nullptr}}));
    ASSERT_EQ(
        invoke(main, "event:emit", R"({"event": "sync-theme", "payload": {"theme": "dark"}})"),
        json({{"ok", nullptr}}));
    ASSERT_TRUE(pump_until(
        [&] { return run_js(sync, "return window.testEvents.length;").value_or(0) == 1; }));
    EXPECT_EQ(run_js(sync, "return window.testEvents[0];"),
              json({{"event", "sync-theme"}, {"payload", {{"theme", "dark"}}}}));
    EXPECT_EQ(invoke(main, "event:listen", R"({"event": "bad name!"})"),
              json({{"error", "invalid args `event` for command `event:listen`: not a valid "
                              "event name"}}));
}

TEST_F(FrameworkTest, FrameworkCommandsFollowTheGrantsOfTheWindowLabel) {
    Window& unlock = open_page("unlock", "unlock.html");
    Window& main = open_page("main", "index.html");
    Window& numbered = open_page("reader-win-2", "index.html");

    // The unlock window reaches the program's commands, never the framework's.
    EXPECT_EQ(invoke(unlock, "test_echo", R"({"value": 1})"), json({{"ok", 1}}));
    for (const auto* name : {"event:listen", "window:minimize", "app:version", "event:emit"})
        EXPECT_EQ(invoke(unlock, name, R"({"event": "boot-stage"})"),
                  json({{"error", std::string("not allowed: ") + name}}))
            << name;
    // Labels match exactly, not by prefix.
    EXPECT_EQ(invoke(numbered, "app:version"), json({{"error", "not allowed: app:version"}}));

    EXPECT_EQ(invoke(main, "app:version"), json({{"ok", "0.6.0"}}));
    EXPECT_EQ(invoke(main, "window:is_visible"), json({{"ok", true}}));
    EXPECT_EQ(invoke(main, "window:is_maximized"), json({{"ok", false}}));
    EXPECT_EQ(invoke(main, "notification:is_permission_granted"), json({{"ok", true}}));
    EXPECT_EQ(invoke(main, "notification:request_permission"), json({{"ok", "granted"}}));
    for (const auto* name : {"window:hide", "window:set_size", "window:unminimize", "fs:read", ":"})
        EXPECT_EQ(invoke(main, name), json({{"error", std::string("not allowed: ") + name}}))
            << name;

    EXPECT_TRUE(framework_commands_granted("main"));
    EXPECT_TRUE(framework_commands_granted("syncwin"));
    EXPECT_FALSE(framework_commands_granted("unlock"));
    EXPECT_FALSE(framework_commands_granted("Main"));
}

TEST_F(FrameworkTest, WindowCommandsActOnTheCallingWindow) {
    bool refuse = true;
    int close_requests = 0;
    WindowOptions options;
    options.on_close_request = [&](Window&) {
        ++close_requests;
        return refuse;
    };
    Window& main = open_page("main", "index.html", options);
    Window& other = open_page("syncwin", "sync-progress.html");

    // Maximising is the window manager's work (Xvfb has none): the page's
    // answers follow what GTK knows of its own window.
    EXPECT_EQ(invoke(main, "window:toggle_maximize"), json({{"ok", nullptr}}));
    EXPECT_EQ(invoke(main, "window:is_maximized"), json({{"ok", main.is_maximized()}}));
    EXPECT_FALSE(other.is_maximized());
    EXPECT_EQ(invoke(main, "window:minimize"), json({{"ok", nullptr}}));
    EXPECT_EQ(invoke(main, "window:start_dragging"), json({{"ok", nullptr}}));

    // The close goes through the window's close hook, which may refuse it.
    EXPECT_EQ(invoke(main, "window:close"), json({{"ok", nullptr}}));
    ASSERT_TRUE(pump_until([&] { return close_requests == 1; }));
    EXPECT_EQ(framework().find_window("main"), &main);
    refuse = false;
    // The window goes with this one, and the test's own script with it. The
    // close is asked after the script has answered, but even so the answer
    // may be cut off on its way: the test waits on the window, not on it.
    (void)run_js(main, "setTimeout(() => window.__orvan.invoke('window:close'), 0); return true;");
    ASSERT_TRUE(pump_until([&] { return framework().find_window("main") == nullptr; }));
    EXPECT_EQ(close_requests, 2);
    EXPECT_EQ(framework().find_window("syncwin"), &other);
}

// GTK drops the close of a window it never showed; a window built hidden
// must still close, through its hook, as a shown one does.
TEST_F(FrameworkTest, AWindowNeverShownClosesThroughItsHookToo) {
    bool refuse = true;
    int close_requests = 0;
    WindowOptions options;
    options.label = "syncwin";
    options.page = "sync-progress.html";
    options.visible = false;
    options.on_close_request = [&](Window&) {
        ++close_requests;
        return refuse;
    };
    auto built = framework().build_window(options);
    ASSERT_TRUE(built);
    Window* window = *built;
    window->request_close();
    EXPECT_EQ(close_requests, 1);
    EXPECT_EQ(framework().find_window("syncwin"), window);
    refuse = false;
    window->request_close();
    EXPECT_EQ(close_requests, 2);
    EXPECT_EQ(framework().find_window("syncwin"), nullptr);
}

TEST_F(FrameworkTest, WindowsAreKeptByLabel) {
    Window& main = open_page("main", "index.html");
    EXPECT_EQ(framework().find_window("main"), &main);
    WindowOptions again;
    again.label = "main";
    again.page = "index.html";
    auto second = framework().build_window(again);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error(), "a window labelled \"main\" already exists");
    EXPECT_FALSE(framework().build_window(WindowOptions{}));
    main.destroy();
    EXPECT_EQ(framework().find_window("main"), nullptr);
    // The label is free again.
    Window& rebuilt = open_page("main", "index.html");
    EXPECT_EQ(framework().find_window("main"), &rebuilt);
    EXPECT_FALSE(framework().monitors().empty());
}

// A wait whose condition is slow to check (a capture of the screen on a busy
// machine) must still let the loop run what sits below the default priority:
// GTK draws there, and WebKit hands its messages and view updates to the
// main thread there. Starved, a window shown during such a wait was never
// drawn and its page never learnt it was visible.
TEST_F(FrameworkTest, ASlowWaitStillLetsTheLowerPrioritiesRun) {
    bool idle_ran = false;
    const guint idle = g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer ran) -> gboolean {
            *static_cast<bool*>(ran) = true;
            return G_SOURCE_REMOVE;
        },
        &idle_ran, nullptr);
    const bool ran = pump_until(
        [&] {
            std::this_thread::sleep_for(20ms);
            return idle_ran;
        },
        10s);
    if (!ran)
        g_source_remove(idle);
    EXPECT_TRUE(ran);
}

TEST_F(FrameworkTest, HiddenWindowsLoadTheirPage) {
    WindowOptions options;
    options.visible = false;
    Window& hidden = open_page("main", "index.html", options);
    EXPECT_FALSE(hidden.is_visible());
    EXPECT_EQ(invoke(hidden, "window:is_visible"), json({{"ok", false}}));
    EXPECT_EQ(invoke(hidden, "window:show"), json({{"ok", nullptr}}));
    EXPECT_TRUE(hidden.is_visible());
}

TEST_F(FrameworkTest, AWindowJoinsTheWebProcessOfTheWindowItNamesWhenThatExists) {
    // Ending one view's web process ends the page of every view in it: the
    // windows that hear of it are the ones that share the process.
    std::vector<std::string> asked_to_close;
    auto refuse_close = [&](Window& window) {
        asked_to_close.push_back(window.label());
        return true;
    };
    WindowOptions first;
    first.on_close_request = refuse_close;
    Window& splash = open_page("splash", "splash.html", first);
    WindowOptions shared;
    shared.on_close_request = refuse_close;
    shared.share_web_process_with = "splash";
    Window& main = open_page("main", "index.html", shared);
    WindowOptions alone;
    alone.share_web_process_with = "unlock"; // there is none
    Window& other = open_page("syncwin", "sync-progress.html", alone);
    // Each page answers from its own document, and its calls act on its own
    // window, though two pages share the process.
    EXPECT_EQ(run_js(main, "return location.pathname;"), json("/index.html"));
    EXPECT_EQ(run_js(splash, "return location.pathname;"), json("/splash.html"));
    EXPECT_EQ(invoke(main, "window:close"), json({{"ok", nullptr}}));
    EXPECT_EQ(invoke(splash, "window:close"), json({{"ok", nullptr}}));
    ASSERT_TRUE(pump_until([&] { return asked_to_close.size() == 2; }));
    EXPECT_EQ(asked_to_close, (std::vector<std::string>{"main", "splash"}));

    // Which views hear that their web process ended; disconnected however
    // the test ends.
    struct Seen {
        std::map<WebKitWebView*, std::string> labels;
        std::set<std::string> ended;
        ~Seen() {
            for (const auto& [view, label] : labels)
                g_signal_handlers_disconnect_by_data(view, this);
        }
    } seen;
    for (Window* window : {&splash, &main, &other}) {
        seen.labels[window->web_view()] = window->label();
        g_signal_connect(
            window->web_view(), "web-process-terminated",
            G_CALLBACK(+[](WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer data) {
                auto* s = static_cast<Seen*>(data);
                s->ended.insert(s->labels.at(view));
            }),
            &seen);
    }
    webkit_web_view_terminate_web_process(splash.web_view());
    ASSERT_TRUE(pump_until([&] { return seen.ended.size() >= 2; }));
    // The window of its own process still runs its page.
    EXPECT_EQ(run_js(other, "return location.pathname;"), json("/sync-progress.html"));
    EXPECT_EQ(seen.ended, (std::set<std::string>{"main", "splash"}));
}

// The web processes this program started (the network process aside).
std::vector<pid_t> web_processes() {
    std::vector<pid_t> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        std::getline(stat, line);
        // pid (comm) state ppid ...
        const auto open = line.find('(');
        const auto close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos)
            continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0;
        rest >> state >> parent;
        if (parent == getpid() && line.substr(open + 1, close - open - 1) == "WebKitWebProces")
            found.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return found;
}

TEST_F(FrameworkTest, APageWhoseProcessDiedIsLoadedAgain) {
    Window& window = open_page("main", "index.html");
    ASSERT_EQ(run_js(window, "window.beforeCrash = true; return true;"), json(true));
    const std::vector<pid_t> before = web_processes();
    ASSERT_FALSE(before.empty());
    for (pid_t pid : before)
        ::kill(pid, SIGKILL);
    // The same page, a new document in a new process; the window stays.
    ASSERT_TRUE(pump_until([&] {
        auto fresh = run_js(window, "return window.beforeCrash === undefined && "
                                    "document.getElementById('title') !== null;");
        return fresh && *fresh == json(true);
    }));
    EXPECT_EQ(run_js(window, "return location.pathname;"), json("/index.html"));
    EXPECT_TRUE(window.is_visible());
}

TEST_F(FrameworkTest, ViewsPaintingOnTheCpuLeaveThisProcessWithoutGl) {
    if (!views_paint_on_cpu(has_gpu_render_node(), false))
        GTEST_SKIP() << "the views paint with the GPU here";
    Window& window = open_page("main", "index.html");
    ASSERT_TRUE(save_snapshot(window, "framework-cpu-painting"));
    std::ifstream maps("/proc/self/maps");
    std::stringstream text;
    text << maps.rdbuf();
    // Mesa's software rasteriser, its LLVM and GLX: what GTK's visuals and
    // the web context's EGL display load when nothing stops them.
    for (const char* library : {"libLLVM", "swrast_dri", "libGLX_mesa", "libEGL_mesa"})
        EXPECT_EQ(text.str().find(library), std::string::npos) << library;
}

TEST_F(FrameworkTest, ASecondStartActivatesTheRunningOne) {
    const int before = second_starts();
    gchar* argv[] = {const_cast<gchar*>("/proc/self/exe"), const_cast<gchar*>("--second-start"),
                     nullptr};
    GError* error = nullptr;
    GPid pid = 0;
    gchar* self = g_file_read_link("/proc/self/exe", nullptr);
    argv[0] = self;
    ASSERT_TRUE(g_spawn_async(nullptr, argv, nullptr, G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr,
                              &pid, &error))
        << (error ? error->message : "");
    int status = -1;
    g_child_watch_add(
        pid, [](GPid, gint wait_status, gpointer out) { *static_cast<int*>(out) = wait_status; },
        &status);
    ASSERT_TRUE(pump_until([&] { return status != -1 && second_starts() > before; }));
    EXPECT_TRUE(g_spawn_check_wait_status(status, nullptr)) << status;
    EXPECT_EQ(second_starts(), before + 1);
    g_free(self);
}

// --- Attacks: each must reach nothing. ---------------------------------

TEST_F(FrameworkTest, FramesCannotReachTheBridge) {
    const int before = counted_calls();
    Window& window = open_page("main", "attack.html");
    // Both frames ran their script and reported what they could reach.
    ASSERT_TRUE(pump_until(
        [&] { return run_js(window, "return window.testFrameReports.length;").value_or(0) == 2; }));
    const auto reports = run_js(window, "return window.testFrameReports;");
    ASSERT_TRUE(reports);
    for (const auto& report : *reports) {
        SCOPED_TRACE(report.dump());
        EXPECT_TRUE(report["results"]["messageHandler"].get<std::string>().starts_with("blocked"));
        EXPECT_TRUE(report["results"]["ownBridge"].get<std::string>().starts_with("blocked"));
        EXPECT_TRUE(report["results"]["parentBridge"].get<std::string>().starts_with("blocked"));
        EXPECT_TRUE(report["results"]["parentChannel"].get<std::string>().starts_with("blocked"));
    }
    // Give anything that did get through the time to arrive.
    pump_for(500ms);
    EXPECT_EQ(counted_calls(), before);
    // The page itself still reaches it.
    EXPECT_EQ(invoke(window, "test_count"), json({{"ok", before + 1}}));
}

// A page on a loopback HTTP server, as a window could be made to show.
class LoopbackServer {
public:
    LoopbackServer() {
        server_ = soup_server_new(nullptr, nullptr);
        soup_server_add_handler(server_, nullptr, &LoopbackServer::serve, nullptr, nullptr);
        GError* error = nullptr;
        if (!soup_server_listen_local(server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, &error))
            throw std::runtime_error(error->message);
        GSList* uris = soup_server_get_uris(server_);
        port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
        g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    }
    ~LoopbackServer() {
        soup_server_disconnect(server_);
        g_object_unref(server_);
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/page.html"; }

private:
    static void serve(SoupServer*, SoupServerMessage* message, const char*, GHashTable*, gpointer) {
        static constexpr std::string_view page = R"html(<!doctype html><html><body>
<script>
window.attack = {};
const tryIt = (name, fn) => { try { fn(); window.attack[name] = 'ran'; }
                              catch (e) { window.attack[name] = 'blocked: ' + e.name; } };
tryIt('messageHandler', () => window.webkit.messageHandlers.orvan.postMessage({cmd: 'test_count', args: '{}'}));
tryIt('bridge', () => window.__orvan.invoke('test_count', {}));
tryIt('channel', () => document.dispatchEvent(new CustomEvent('orvan:call',
    {detail: {id: 1, cmd: 'test_count', args: '{}'}})));
window.testReady = true;
</script></body></html>)html";
        soup_server_message_set_status(message, 200, nullptr);
        soup_server_message_set_response(message, "text/html", SOUP_MEMORY_STATIC, page.data(),
                                         page.size());
    }

    SoupServer* server_ = nullptr;
    int port_ = 0;
};

TEST_F(FrameworkTest, APageOfAnotherOriginGetsNoBridge) {
    LoopbackServer server;
    const int before = counted_calls();
    WindowOptions options;
    options.navigation_check = [](Window&, const NavigationRequest&) { return true; };
    Window& window = open_page("main", "index.html", options);
    // The window is made to leave the program for the loopback page.
    window.load_uri(server.url());
    ASSERT_TRUE(pump_until([&] {
        return window.uri() == server.url() && !webkit_web_view_is_loading(window.web_view()) &&
               run_js(window, "return window.testReady === true;").value_or(false) == true;
    }));
    const auto attack = run_js(window, "return window.attack;");
    ASSERT_TRUE(attack);
    EXPECT_TRUE((*attack)["messageHandler"].get<std::string>().starts_with("blocked"));
    EXPECT_TRUE((*attack)["bridge"].get<std::string>().starts_with("blocked"));

    // Even a script in the bridge's own world (which no page can run in) is
    // refused natively: the view's document is not a page of the program.
    const auto direct = run_js(window, R"js(
        try { await window.webkit.messageHandlers.orvan.postMessage({cmd: 'test_count', args: '{}'});
              return 'answered'; } catch (e) { return 'refused: ' + e.message; })js",
                               kBridgeWorld);
    EXPECT_EQ(direct, json("refused: not allowed"));
    // Events do not reach it either, even when the old page listened.
    ASSERT_TRUE(framework().emit("test-seq", "1"));
    pump_for(300ms);
    EXPECT_EQ(counted_calls(), before);
}

TEST_F(FrameworkTest, TheDefaultNavigationCheckKeepsAWindowOnTheProgramsPages) {
    LoopbackServer server;
    Window& window = open_page("main", "index.html");
    for (const auto& uri : {server.url(), std::string("data:text/html,<p>top</p>"),
                            std::string("file:///etc/passwd")}) {
        window.load_uri(uri);
        pump_for(300ms);
        EXPECT_EQ(run_js(window, "return location.href;"), json("orvan://app/index.html")) << uri;
    }
    EXPECT_EQ(run_js(window, "return window.open('orvan://app/splash.html') === null;"),
              json(true));
    pump_for(200ms);
    EXPECT_EQ(framework().windows().size(), 1u);
}

// --- Bad input. --------------------------------------------------------

TEST_F(FrameworkTest, AnyTextAsArgumentsGetsAnArgumentError) {
    Window& window = open_page("main", "index.html");
    struct Case {
        const char* name;
        std::string args_js; // a JavaScript expression for the argument text
        std::string error_prefix;
    };
    const Case cases[] = {
        {"invalid JSON", "'{\"value\": [1,'", "the arguments are not valid JSON"},
        {"deep", "'{\"value\":' + '['.repeat(200000) + ']'.repeat(200000) + '}'",
         "invalid args `value` for command `test_echo`: JSON nested deeper than 128 levels"},
        {"escaped lone surrogate", "'{\"value\": \"\\\\ud800\"}'",
         "the arguments are not valid JSON"},
        {"raw lone surrogate", "'{\"value\": \"\\ud800\"}'", "the arguments are not valid JSON"},
        {"NUL", "'{\"value\": 1}\\u0000{'", "the arguments are not valid JSON"},
        {"too large", "'{\"value\": \"' + 'x'.repeat(33 * 1024 * 1024) + '\"}'",
         "the call is too large"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto reply =
            run_js(window, "return await window.rawCall('test_echo', " + c.args_js + ");");
        ASSERT_TRUE(reply) << reply.error();
        EXPECT_EQ((*reply)["ok"], false);
        EXPECT_TRUE((*reply)["text"].get<std::string>().starts_with(c.error_prefix))
            << (*reply)["text"];
    }
    // Non-text names and arguments never leave the page side.
    EXPECT_EQ(run_js(window, "return (await window.rawCall(7, '{}')).text;"), json("invalid call"));
    // A large call that is valid goes through whole.
    EXPECT_EQ(run_js(window, R"js(
        const big = 'y'.repeat(8 * 1024 * 1024);
        return (await window.__orvan.invoke('test_echo', { value: big })) === big;)js"),
              json(true));
    // And the loop still answers.
    EXPECT_EQ(invoke(window, "test_echo", R"({"value": "still here"})"),
              json({{"ok", "still here"}}));
}

TEST_F(FrameworkTest, AFloodOfCallsSettlesEveryOne) {
    Window& window = open_page("main", "index.html");
    const int before = counted_calls();
    int ticks = 0;
    const guint ticker = g_timeout_add(
        5,
        [](gpointer n) -> gboolean {
            ++*static_cast<int*>(n);
            return G_SOURCE_CONTINUE;
        },
        &ticks);
    // The page sends the flood and keeps the outcome. The test waits for as
    // long as the calls are being handled, and gives up only when none was
    // for kWait: under the sanitizers with whole allocation stacks each call
    // takes 1.6 ms of the loop, the flood 16 s at load 20 and more than 90 s
    // at load 60.
    ASSERT_EQ(run_js(window, R"js(
        window.floodSettled = null;
        const calls = [];
        for (let i = 0; i < 10000; i++) calls.push(window.__orvan.invoke('test_count', {}));
        Promise.allSettled(calls).then(results => {
            window.floodSettled = results.filter(r => r.status === 'fulfilled').length;
        });
        return true;)js"),
              json(true));
    for (int seen = counted_calls(); counted_calls() != before + 10000;) {
        ASSERT_TRUE(pump_until([&] {
            return counted_calls() != seen || counted_calls() == before + 10000;
        })) << counted_calls() - before
            << " calls handled, then none for " << kWait.count() << " ms";
        seen = counted_calls();
    }
    json settled;
    ASSERT_TRUE(pump_until([&] {
        settled = run_js(window, "return window.floodSettled;").value_or(json());
        return !settled.is_null();
    }));
    g_source_remove(ticker);
    EXPECT_EQ(settled, json(10000));
    EXPECT_EQ(counted_calls(), before + 10000);
    // Timers kept firing while the calls were handled.
    EXPECT_GT(ticks, 0);
}

TEST_F(FrameworkTest, LargeEventsArriveWholeAndAThrowingHandlerDoesNotStopLaterOnes) {
    Window& window = open_page("main", "index.html");
    ASSERT_EQ(invoke(window, "event:listen", R"({"event": "big"})"), json({{"ok", nullptr}}));
    ASSERT_TRUE(run_js(window, "window.throwOnEvent = (e, p) => p.n % 2 === 1; return true;"));
    const std::string megabyte(1 << 20, 'z');
    for (int n = 0; n < 6; ++n)
        ASSERT_TRUE(framework().emit("big", json({{"n", n}, {"text", megabyte + "中"}}).dump()));
    ASSERT_TRUE(pump_until(
        [&] { return run_js(window, "return window.testEvents.length;").value_or(0) == 6; }));
    EXPECT_EQ(
        run_js(window, "return window.testEvents.map(e => [e.payload.n, e.payload.text.length]);"),
        json({{0, (1 << 20) + 1},
              {1, (1 << 20) + 1},
              {2, (1 << 20) + 1},
              {3, (1 << 20) + 1},
              {4, (1 << 20) + 1},
              {5, (1 << 20) + 1}}));
    EXPECT_FALSE(framework().emit("big", "{not json"));
    EXPECT_FALSE(framework().emit("", "1"));
    EXPECT_FALSE(framework().emit("bad name", "1"));
}

} // namespace
} // namespace orvan::framework::testing
