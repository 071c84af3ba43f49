#pragma once

// One window of the program: a GTK window holding one web view that shows a
// page of the program. Built and used on the main thread only; the framework
// keeps it by its label and deletes it when GTK destroys the window.

#include "framework/gobject_ptr.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace orvan::framework {

class Window;

struct Size {
    int width = 0;
    int height = 0;
    bool operator==(const Size&) const = default;
};

struct Point {
    int x = 0;
    int y = 0;
    bool operator==(const Point&) const = default;
};

// A navigation the view is about to make. WebKit asks about the navigations
// of frames too, without saying which frame navigates; the check is asked a
// second time, with main_frame_document set, when the top frame's new
// document arrives, before anything of it is shown.
struct NavigationRequest {
    std::string uri;
    bool user_gesture = false;
    bool redirect = false;
    // A link or script asked for a new window. None is ever opened; the check
    // is still asked, so that it can hand the link to the desktop instead.
    bool new_window = false;
    // The response of the top frame's document (the second question).
    bool main_frame_document = false;
};

// True lets the navigation go ahead.
using NavigationCheck = std::function<bool(Window& window, const NavigationRequest& request)>;

// The default check: the top frame shows only the program's own pages;
// frames may load what the page policy lets frames show (the program's
// pages, data: and about:srcdoc documents).
bool only_app_pages(Window& window, const NavigationRequest& request);

struct WindowOptions {
    std::string label;
    // Relative to the program's origin: "index.html", "index.html#win=reader&mid=7".
    std::string page;
    std::string title;
    // Inner (content) size, logical pixels.
    Size size{800, 600};
    std::optional<Size> min_size;
    // Outer top-left corner, logical pixels; ignored when centred.
    std::optional<Point> position;
    bool center = false;
    bool visible = true;
    // The native title bar and frame.
    bool decorations = true;
    bool always_on_top = false;
    bool resizable = true;
    // Files dropped on the window reach the page.
    bool drag_and_drop = true;
    // Asked for every navigation of the top frame; empty means only_app_pages.
    NavigationCheck navigation_check;
    // Asked when the user, the page or the program asks the window to close;
    // true refuses the close (the window stays).
    std::function<bool(Window& window)> on_close_request;
    // The label of a window whose web process the view joins when that
    // window exists: the page then loads at once in a process that has
    // started already, instead of waiting for a web process of its own to
    // start (the dynamic linking and start of WebKit's web process), and the
    // two pages share that process's memory. Empty, or no such window: a
    // process of its own.
    std::string share_web_process_with;
};

class Window {
public:
    // What the framework wants to hear of the window.
    struct Hooks {
        // A new document was committed in the view.
        std::function<void(Window&)> committed;
        // GTK destroyed the window; the framework deletes this object.
        std::function<void(Window&)> destroyed;
    };

    // Takes over the view (a new, floating one).
    Window(WindowOptions options, WebKitWebView* view, Hooks hooks);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    const std::string& label() const { return options_.label; }
    GtkWindow* gtk_window() const { return window_; }
    WebKitWebView* web_view() const { return view_.get(); }
    // The URI of the document the view shows (or is loading), empty when none.
    std::string uri() const;

    void load_page(std::string_view page);
    // Any URI; the navigation check still decides.
    void load_uri(const std::string& uri);

    void show();
    void hide();
    // Shows the window and asks for the focus.
    void present();
    // The same as the user closing it: the close-request hook may refuse.
    // A shown window closes when the loop next turns; one never shown, at
    // once.
    void request_close();
    // Destroys the window without asking.
    void destroy();
    void maximize();
    void unmaximize();
    void toggle_maximize();
    void minimize();
    // Out of the minimised state.
    void restore();
    // Starts a move of the window by the pointer, as a title bar does.
    void begin_move_drag();

    bool is_visible() const;
    bool is_maximized() const;
    bool is_minimized() const { return minimized_; }

    // Logical pixels, as GTK reports them; the outer frame included.
    Point outer_position() const;
    Size outer_size() const;
    int scale_factor() const;
    void move(Point outer_top_left);
    // Centres the window on the monitor it is on (the primary one when not
    // yet placed).
    void center();

    // Events this window's page listens to; emptied with every new document.
    bool listens(std::string_view event) const;
    void listen(std::string event);
    void unlisten(std::string_view event);

private:
    static gboolean on_decide_policy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer self);
    static GtkWidget* on_create(WebKitWebView* view, WebKitNavigationAction* action, gpointer self);
    static gboolean on_permission_request(WebKitWebView* view, WebKitPermissionRequest* request,
                                          gpointer self);
    static gboolean on_delete(GtkWidget* widget, GdkEvent* event, gpointer self);
    static void on_destroy(GtkWidget* widget, gpointer self);
    static gboolean on_state(GtkWidget* widget, GdkEventWindowState* event, gpointer self);
    static void on_web_process_terminated(WebKitWebView* view,
                                          WebKitWebProcessTerminationReason reason, gpointer self);
    bool allows(const NavigationRequest& request);

    WindowOptions options_;
    Hooks hooks_;
    GtkWindow* window_ = nullptr; // owned by GTK's list of toplevels until destroyed
    GObjectPtr<WebKitWebView> view_;
    bool destroyed_ = false;
    // Whether GTK has shown the window once: it drops the close of one it
    // never showed, realised or not.
    bool shown_once_ = false;
    bool minimized_ = false;
    int reloads_after_crash_ = 0;
    std::set<std::string, std::less<>> listened_;
};

} // namespace orvan::framework
