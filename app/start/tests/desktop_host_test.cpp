// The start's windows on the real framework: the small frameless windows,
// closing them at once, and the splash watchdog as a timer of the loop.

#include "commands/events.hpp"
#include "framework/tests/gui_harness.hpp"
#include "start/desktop_host.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>

namespace orvan::framework::testing {
namespace {

class DesktopHostTest : public ::testing::Test {
protected:
    void TearDown() override { close_all_windows(); }
};

// A timer of the loop at the priority of the start's watchdog, removed with
// the test when it has not fired. Of two such timers the one added first runs
// first when both come due in the same turn of the loop.
class Mark {
public:
    explicit Mark(std::chrono::milliseconds delay, std::function<void()> fn = {})
        : fn_(std::move(fn)),
          source_(g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
                                     &Mark::fire, this, nullptr)) {}
    ~Mark() {
        if (!fired_)
            g_source_remove(source_);
    }
    Mark(const Mark&) = delete;
    Mark& operator=(const Mark&) = delete;

    bool fired() const { return fired_; }

private:
    static gboolean fire(gpointer data) {
        auto* self = static_cast<Mark*>(data);
        self->fired_ = true;
        if (self->fn_)
            self->fn_();
        return G_SOURCE_REMOVE;
    }

    std::function<void()> fn_;
    bool fired_ = false;
    guint source_ = 0;
};

Size content_size(Window& window) {
    GtkWidget* view = GTK_WIDGET(window.web_view());
    return {gtk_widget_get_allocated_width(view), gtk_widget_get_allocated_height(view)};
}

TEST_F(DesktopHostTest, StartWindowsAreSmallFramelessAndAboveTheOthers) {
    start::DesktopHost host(framework());
    ASSERT_TRUE(host.build_window({"unlock", "unlock.html", "Orvan 解锁", 340, 310, true}));
    Window* unlock = framework().find_window("unlock");
    ASSERT_TRUE(unlock);
    EXPECT_FALSE(gtk_window_get_decorated(unlock->gtk_window()));
    EXPECT_FALSE(gtk_window_get_resizable(unlock->gtk_window()));
    EXPECT_EQ(gtk_window_get_title(unlock->gtk_window()), std::string("Orvan 解锁"));
    EXPECT_TRUE(pump_until([&] {
        return content_size(*unlock) == Size{340, 310};
    })) << content_size(*unlock).width
        << "x" << content_size(*unlock).height;
    EXPECT_FALSE(host.build_window({"unlock", "unlock.html", "again", 340, 210, true}));

    // Closed at once, not when the loop next turns.
    host.close_window("unlock");
    EXPECT_EQ(framework().find_window("unlock"), nullptr);
    host.close_window("unlock"); // gone already: nothing happens
}

// How many colours the screen shows where the window's page is: one while
// the window shows only its background.
std::size_t colours_on_screen(Window& window) {
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window.web_view()));
    if (!gdk || !gdk_window_is_viewable(gdk))
        return 0;
    int x = 0;
    int y = 0;
    gdk_window_get_origin(gdk, &x, &y);
    const int width = gdk_window_get_width(gdk);
    const int height = gdk_window_get_height(gdk);
    GdkPixbuf* shot =
        gdk_pixbuf_get_from_window(gdk_get_default_root_window(), x, y, width, height);
    if (!shot)
        return 0;
    const int channels = gdk_pixbuf_get_n_channels(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot);
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    std::set<std::uint32_t> colours;
    for (int row = 0; row < height; ++row)
        for (int column = 0; column < width; ++column) {
            const guchar* p = pixels + row * stride + column * channels;
            colours.insert(std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2]);
        }
    g_object_unref(shot);
    return colours.size();
}

// What the user sees of the start windows: their page, drawn on the screen,
// also for the splash, which is built hidden and shown later.
TEST_F(DesktopHostTest, TheStartWindowsShowTheirPageOnTheScreen) {
    start::DesktopHost host(framework());
    ASSERT_TRUE(host.build_window({"splash", "splash.html", "Orvan", 360, 220, false}));
    ASSERT_TRUE(host.build_window({"unlock", "unlock.html", "Orvan 解锁", 340, 310, true}));
    Window* splash = framework().find_window("splash");
    Window* unlock = framework().find_window("unlock");
    ASSERT_TRUE(splash && unlock);
    // The splash over the unlock window: an X server without a window
    // manager keeps neither above the other.
    gtk_window_move(unlock->gtk_window(), 0, 0);
    EXPECT_TRUE(pump_until([&] { return !webkit_web_view_is_loading(splash->web_view()); }));
    host.show_later_if_hidden("splash", 0ms);
    for (Window* window : {splash, unlock}) {
        std::size_t colours = 0;
        EXPECT_TRUE(pump_until([&] {
            colours = colours_on_screen(*window);
            return colours > 1;
        })) << window->label()
            << " shows " << colours << " colours";
        EXPECT_TRUE(save_snapshot(*window, "start-" + window->label()));
    }
}

// A start window built hidden keeps its size when it shows, also when its
// page laid out before: the page's contents must not size the window.
TEST_F(DesktopHostTest, AStartWindowShownLaterKeepsItsSize) {
    start::DesktopHost host(framework());
    ASSERT_TRUE(host.build_window({"splash", "splash.html", "Orvan", 360, 220, false}));
    Window* splash = framework().find_window("splash");
    ASSERT_TRUE(splash);
    // The page lays out before the show: asked for its height, it has told
    // the view how large it is by the time the answer comes. How long the
    // load takes is not what is tested (on a busy machine it may take long):
    // the wait is not checked, the page's answer is.
    pump_until([&] { return !webkit_web_view_is_loading(splash->web_view()); });
    const auto height = run_js(*splash, "return document.documentElement.scrollHeight;");
    ASSERT_TRUE(height && height->is_number()) << (height ? height->dump() : height.error());
    host.show_later_if_hidden("splash", 0ms);
    ASSERT_TRUE(pump_until([&] { return splash->is_visible(); }));
    pump_for(200ms);
    EXPECT_EQ(content_size(*splash), (Size{360, 220}))
        << content_size(*splash).width << "x" << content_size(*splash).height;
    const auto inner = run_js(*splash, "return [innerWidth, innerHeight];");
    ASSERT_TRUE(inner) << inner.error();
    EXPECT_EQ(*inner, nlohmann::json({360, 220}));
}

TEST_F(DesktopHostTest, TheWatchdogShowsAHiddenSplashOnlyWhenItIsStillThere) {
    start::DesktopHost host(framework());
    ASSERT_TRUE(host.build_window({"splash", "splash.html", "Orvan", 360, 220, false}));
    Window* splash = framework().find_window("splash");
    ASSERT_TRUE(splash);
    // Told by the order of events, not by how long the loop takes to turn on
    // a busy machine: a mark due before the watchdog, added before it, runs
    // before it even when both come due in the same turn of the loop.
    std::optional<bool> visible_at_mark;
    const Mark before_due(300ms, [&] { visible_at_mark = splash->is_visible(); });
    host.show_later_if_hidden("splash", 400ms);
    ASSERT_TRUE(pump_until([&] { return splash->is_visible(); }));
    ASSERT_TRUE(visible_at_mark.has_value());
    EXPECT_FALSE(*visible_at_mark) << "shown before its time";

    // Closed before its time: the watchdog finds nothing to show. A mark
    // added after it, due at the same time, runs after it.
    host.show_later_if_hidden("splash", 100ms);
    const Mark watchdog_done(100ms);
    host.close_window("splash");
    ASSERT_TRUE(pump_until([&] { return watchdog_done.fired(); }));
    EXPECT_EQ(framework().find_window("splash"), nullptr);
}

// The main page may be ready before the splash page asked to be shown (a
// first start, a fast store): the splash is closed then without ever having
// shown, and neither the splash page's late request nor the watchdog may
// bring it up over the main window.
TEST_F(DesktopHostTest, ASplashClosedBeforeItShowedNeverShows) {
    start::DesktopHost host(framework());
    shell::GtkShell shell(framework());
    ASSERT_TRUE(host.build_window({"splash", "splash.html", "Orvan", 360, 220, false}));
    // The main page is ready: the command closes the splash from a worker.
    run_on_worker([&] { EXPECT_TRUE(shell.close_window("splash")); });
    EXPECT_EQ(framework().find_window("splash"), nullptr);
    // The splash page, late, asks to be shown; then the watchdog's time comes.
    run_on_worker([&] { EXPECT_FALSE(shell.set_window_visible("splash", true)); });
    host.show_later_if_hidden("splash", 0ms);
    const Mark watchdog_done(0ms);
    ASSERT_TRUE(pump_until([&] { return watchdog_done.fired(); }));
    Window* splash = framework().find_window("splash");
    EXPECT_FALSE(splash && splash->is_visible()) << "the splash shows after the main window";
}

// The stages the splash page hears, in the order they were sent: the first
// are sent while the store opens on the main thread, before its page can
// listen. Each is heard once; without the start's host nothing is kept.
TEST_F(DesktopHostTest, TheSplashPageHearsTheStagesSentBeforeItListened) {
    auto host = std::make_unique<start::DesktopHost>(framework());
    shell::GtkShell shell(framework());
    ASSERT_TRUE(host->build_window({"splash", "splash.html", "Orvan", 360, 220, true}));
    commands::emit_boot_stage(shell, "db_opened");
    commands::emit_boot_stage(shell, "migration_done");
    Window* splash = framework().find_window("splash");
    ASSERT_TRUE(splash);
    ASSERT_TRUE(pump_until([&] {
        return run_js(*splash, "return typeof window.testEvents;").value_or("") == "object";
    }));

    const std::string listen =
        "return await window.__orvan.invoke('event:listen', {event: 'boot-stage'});";
    ASSERT_TRUE(run_js(*splash, listen));
    ASSERT_TRUE(run_js(*splash, listen)); // listening already: nothing again
    run_on_worker([&] { commands::emit_boot_stage(shell, "main_window_ready"); });
    const auto heard = [&] {
        return run_js(*splash, "return window.testEvents.map(e => e.payload);")
            .value_or(nlohmann::json());
    };
    const nlohmann::json all = {"db_opened", "migration_done", "main_window_ready"};
    EXPECT_TRUE(pump_until([&] { return heard().size() >= 3; })) << heard();
    pump_for(200ms);
    EXPECT_EQ(heard(), all);

    // The start is over: a page listening now hears only what comes.
    host.reset();
    Window& late = open_page("main", "index.html");
    ASSERT_TRUE(run_js(late, listen));
    commands::emit_boot_stage(shell, "folders_ready");
    EXPECT_TRUE(pump_until([&] { return !run_js(late, "return window.testEvents;")->empty(); }));
    EXPECT_EQ(run_js(late, "return window.testEvents.map(e => e.payload);"),
              nlohmann::json({"folders_ready"}));
}

TEST_F(DesktopHostTest, AWatchdogDoesNotOutliveItsHost) {
    auto host = std::make_unique<start::DesktopHost>(framework());
    ASSERT_TRUE(host->build_window({"splash", "splash.html", "Orvan", 360, 220, false}));
    host->show_later_if_hidden("splash", 100ms);
    const Mark due(100ms);
    host.reset();
    ASSERT_TRUE(pump_until([&] { return due.fired(); }));
    ASSERT_TRUE(framework().find_window("splash"));
    EXPECT_FALSE(framework().find_window("splash")->is_visible());
}

} // namespace
} // namespace orvan::framework::testing
