// The shell the commands use, on the real framework: its window operations
// come from worker threads and are done on the main thread.

#include "commands/sync_commands.hpp"
#include "framework/tests/gui_harness.hpp"
#include "shell/gtk_shell.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace orvan::framework::testing {
namespace {

class GtkShellTest : public ::testing::Test {
protected:
    void TearDown() override { close_all_windows(); }

    shell::GtkShell shell_{framework()};
};

TEST_F(GtkShellTest, WindowOperationsFromAWorkerThread) {
    run_on_worker([&] {
        ASSERT_TRUE(shell_.build_main_window());
        EXPECT_FALSE(shell_.build_main_window()); // the label is taken
        shell::WindowSpec spec;
        spec.label = "syncwin";
        spec.page = "sync-progress.html";
        spec.title = "收取邮件";
        spec.width = 420;
        spec.height = 240;
        ASSERT_TRUE(shell_.build_window(spec));
        shell_.center_over_main("syncwin");
        EXPECT_FALSE(shell_.show_and_focus_window("nothing"));
        EXPECT_FALSE(shell_.set_window_visible("nothing", true));
        EXPECT_FALSE(shell_.close_window("nothing"));
    });
    Window* main = framework().find_window("main");
    Window* sync = framework().find_window("syncwin");
    ASSERT_TRUE(main && sync);
    EXPECT_FALSE(main->is_visible());
    EXPECT_TRUE(sync->is_visible());
    EXPECT_EQ(main->uri(), "orvan://app/index.html");

    run_on_worker([&] { EXPECT_TRUE(shell_.show_and_focus_window("main")); });
    EXPECT_TRUE(main->is_visible());
    run_on_worker([&] { EXPECT_TRUE(shell_.set_window_visible("syncwin", false)); });
    EXPECT_FALSE(sync->is_visible());

    // Closing the main window hides it; any other window goes.
    run_on_worker([&] {
        EXPECT_TRUE(shell_.close_window("main"));
        EXPECT_TRUE(shell_.close_window("syncwin"));
    });
    // A close request is handled when the loop next turns, as a click on
    // the frame's close button would be.
    ASSERT_TRUE(pump_until([&] { return framework().find_window("syncwin") == nullptr; }));
    EXPECT_TRUE(pump_until([&] { return !main->is_visible(); }));
    EXPECT_EQ(framework().find_window("main"), main);
}

// What the window manager sends when the user closes a window from its
// frame or with the keyboard (the close button, Alt+F4).
void close_from_the_frame(Window& window) {
    GdkEvent* event = gdk_event_new(GDK_DELETE);
    event->any.window =
        GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(window.gtk_window()))));
    event->any.send_event = TRUE;
    gtk_main_do_event(event);
    gdk_event_free(event);
}

// The fetch-progress window is closed in every way a user or its page can:
// it only hides, its page lives on, and the next run shows the same window.
TEST_F(GtkShellTest, ClosingTheFetchProgressWindowHidesIt) {
    const auto spec = commands::sync_window_spec(data_dir());
    run_on_worker([&] { ASSERT_TRUE(shell_.build_window(spec)); });
    Window* sync = framework().find_window(spec.label);
    ASSERT_TRUE(sync);
    ASSERT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(sync->web_view()); }));
    ASSERT_TRUE(run_js(*sync, "window.keptThrough = 'the run'; return true;"));

    const std::vector<std::pair<std::string, std::function<void()>>> closes = {
        {"the frame or the keyboard", [&] { close_from_the_frame(*sync); }},
        {"its page",
         [&] {
             ASSERT_TRUE(run_js(*sync, "return await window.__orvan.invoke('window:close', {});"));
         }},
        {"the program",
         [&] { run_on_worker([&] { EXPECT_TRUE(shell_.close_window(spec.label)); }); }},
    };
    for (const auto& [how, close] : closes) {
        SCOPED_TRACE(how);
        run_on_worker([&] { ASSERT_TRUE(shell_.show_and_focus_window(spec.label)); });
        ASSERT_TRUE(pump_until([&] { return sync->is_visible(); }));
        close();
        // Hidden, or gone (then not to be looked at).
        const auto still_there = [&] { return framework().find_window(spec.label) == sync; };
        ASSERT_TRUE(pump_until([&] { return !still_there() || !sync->is_visible(); }));
        // Still the same window, hidden, its page not loaded again.
        pump_for(100ms);
        ASSERT_TRUE(still_there()) << "closed instead of hidden";
        EXPECT_FALSE(sync->is_visible());
        EXPECT_EQ(run_js(*sync, "return window.keptThrough;"), nlohmann::json("the run"));
    }
}

TEST_F(GtkShellTest, AChildIsPlacedCentredOverTheMainWindow) {
    WindowOptions main_options;
    main_options.position = Point{100, 100};
    main_options.size = {800, 600};
    Window& main = open_page("main", "index.html", main_options);
    main.move({100, 100});
    Window& child = open_page("reader-win", "index.html");
    ASSERT_TRUE(pump_until([&] { return main.outer_position() == Point{100, 100}; }));
    shell::GtkShell::place_over_main(framework(), child);
    const auto m = main.outer_position();
    const auto ms = main.outer_size();
    const auto cs = child.outer_size();
    const Point expected{m.x + (ms.width - cs.width) / 2, m.y + (ms.height - cs.height) / 2};
    EXPECT_TRUE(pump_until([&] { return child.outer_position() == expected; }))
        << child.outer_position().x << "," << child.outer_position().y;
}

TEST_F(GtkShellTest, EventsGoThroughTheFramework) {
    Window& main = open_page("main", "index.html");
    ASSERT_TRUE(
        run_js(main, "return await window.__orvan.invoke('event:listen', {event: 'boot-stage'});"));
    run_on_worker([&] { EXPECT_TRUE(shell_.emit("boot-stage", "\"db_opened\"", std::nullopt)); });
    ASSERT_TRUE(pump_until(
        [&] { return run_js(main, "return window.testEvents.length;").value_or(0) == 1; }));
    EXPECT_EQ(run_js(main, "return window.testEvents[0].payload;"), nlohmann::json("db_opened"));
    EXPECT_FALSE(shell_.emit("boot-stage", "not json", std::nullopt));
    // A run of payloads, as a synchronisation hands them over.
    const std::vector<std::string> run = {"\"folders_ready\"", "\"main_window_ready\""};
    run_on_worker([&] { EXPECT_TRUE(shell_.emit_each("boot-stage", run)); });
    ASSERT_TRUE(pump_until(
        [&] { return run_js(main, "return window.testEvents.length;").value_or(0) == 3; }));
    EXPECT_EQ(run_js(main, "return window.testEvents.map(e => e.payload);"),
              nlohmann::json({"db_opened", "folders_ready", "main_window_ready"}));
}

} // namespace
} // namespace orvan::framework::testing
