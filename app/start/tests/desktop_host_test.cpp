// The start's windows on the real framework: the small frameless windows,
// closing them at once, and the splash watchdog as a timer of the loop.

#include "framework/tests/gui_harness.hpp"
#include "start/desktop_host.hpp"

#include <gtest/gtest.h>

namespace orvan::framework::testing {
namespace {

class DesktopHostTest : public ::testing::Test {
protected:
    void TearDown() override { close_all_windows(); }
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

TEST_F(DesktopHostTest, TheWatchdogShowsAHiddenSplashOnlyWhenItIsStillThere) {
    start::DesktopHost host(framework());
    ASSERT_TRUE(host.build_window({"splash", "splash.html", "Orvan", 360, 220, false}));
    Window* splash = framework().find_window("splash");
    ASSERT_TRUE(splash);
    host.show_later_if_hidden("splash", 400ms);
    pump_for(100ms);
    EXPECT_FALSE(splash->is_visible());
    EXPECT_TRUE(pump_until([&] { return splash->is_visible(); }, 10s));

    // Closed before its time: the watchdog finds nothing to show.
    host.show_later_if_hidden("splash", 100ms);
    host.close_window("splash");
    pump_for(300ms);
    EXPECT_EQ(framework().find_window("splash"), nullptr);
}

TEST_F(DesktopHostTest, AWatchdogDoesNotOutliveItsHost) {
    auto host = std::make_unique<start::DesktopHost>(framework());
    ASSERT_TRUE(host->build_window({"splash", "splash.html", "Orvan", 360, 220, false}));
    host->show_later_if_hidden("splash", 100ms);
    host.reset();
    pump_for(400ms);
    ASSERT_TRUE(framework().find_window("splash"));
    EXPECT_FALSE(framework().find_window("splash")->is_visible());
}

} // namespace
} // namespace orvan::framework::testing
