#include "framework/window.hpp"

#include "framework/page_files.hpp"

#include <iostream>

namespace orvan::framework {

namespace {

constexpr int kReloadsAfterCrash = 3;

// What a window that cannot be resized holds around its view: it asks for the
// window's size and for nothing else. GTK gives such a window the natural size
// of what it holds, and a web view's natural size is its page's contents: a
// page that laid out before its window first showed (a window built hidden),
// in a view never given a size, reports its overflow at zero width, and a
// window of 360x220 came up 360x438.
struct FixedSizeBox {
    GtkBin parent;
    Size size;
};

struct FixedSizeBoxClass {
    GtkBinClass parent_class;
};

G_DEFINE_TYPE(FixedSizeBox, fixed_size_box, GTK_TYPE_BIN)

const Size& fixed_size(GtkWidget* box) {
    return reinterpret_cast<FixedSizeBox*>(box)->size;
}

void fixed_size_box_init(FixedSizeBox* box) {
    gtk_widget_set_has_window(GTK_WIDGET(box), FALSE);
}

void fixed_size_box_class_init(FixedSizeBoxClass* box_class) {
    auto* widget = GTK_WIDGET_CLASS(box_class);
    widget->get_preferred_width = [](GtkWidget* box, int* minimum, int* natural) {
        *minimum = *natural = fixed_size(box).width;
    };
    widget->get_preferred_height = [](GtkWidget* box, int* minimum, int* natural) {
        *minimum = *natural = fixed_size(box).height;
    };
    widget->get_preferred_width_for_height = [](GtkWidget* box, int, int* minimum, int* natural) {
        *minimum = *natural = fixed_size(box).width;
    };
    widget->get_preferred_height_for_width = [](GtkWidget* box, int, int* minimum, int* natural) {
        *minimum = *natural = fixed_size(box).height;
    };
    widget->size_allocate = [](GtkWidget* box, GtkAllocation* allocation) {
        gtk_widget_set_allocation(box, allocation);
        GtkWidget* child = gtk_bin_get_child(GTK_BIN(box));
        if (child && gtk_widget_get_visible(child))
            gtk_widget_size_allocate(child, allocation);
    };
}

} // namespace

bool only_app_pages(Window&, const NavigationRequest& request) {
    if (request.new_window)
        return false;
    if (is_app_page_uri(request.uri))
        return true;
    if (request.main_frame_document)
        return false;
    // Frame documents: refused again at the response when the top frame
    // asked for them.
    return request.uri == "about:srcdoc" || request.uri == "about:blank" ||
           request.uri.starts_with("data:");
}

Window::Window(WindowOptions options, WebKitWebView* view, Hooks hooks)
    : options_(std::move(options)), hooks_(std::move(hooks)),
      view_(WEBKIT_WEB_VIEW(g_object_ref_sink(view))) {
    if (!options_.navigation_check)
        options_.navigation_check = only_app_pages;

    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(window_, options_.title.c_str());
    gtk_window_set_decorated(window_, options_.decorations);
    gtk_window_set_keep_above(window_, options_.always_on_top);
    gtk_window_set_resizable(window_, options_.resizable);
    auto* view_widget = GTK_WIDGET(view_.get());
    GtkWidget* content = view_widget;
    if (options_.resizable) {
        gtk_window_set_default_size(window_, options_.size.width, options_.size.height);
        if (options_.min_size)
            gtk_widget_set_size_request(view_widget, options_.min_size->width,
                                        options_.min_size->height);
    } else {
        // A window that cannot be resized takes the size its content asks for.
        content = GTK_WIDGET(g_object_new(fixed_size_box_get_type(), nullptr));
        reinterpret_cast<FixedSizeBox*>(content)->size = options_.size;
        gtk_container_add(GTK_CONTAINER(content), view_widget);
    }
    if (options_.center)
        gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
    else if (options_.position)
        gtk_window_move(window_, options_.position->x, options_.position->y);

    gtk_container_add(GTK_CONTAINER(window_), content);
    gtk_widget_show(view_widget);
    gtk_widget_show(content);
    if (!options_.drag_and_drop)
        gtk_drag_dest_unset(view_widget);

    g_signal_connect(view_.get(), "decide-policy", G_CALLBACK(&Window::on_decide_policy), this);
    g_signal_connect(view_.get(), "load-changed", G_CALLBACK(&Window::on_load_changed), this);
    g_signal_connect(view_.get(), "create", G_CALLBACK(&Window::on_create), this);
    g_signal_connect(view_.get(), "web-process-terminated",
                     G_CALLBACK(&Window::on_web_process_terminated), this);
    g_signal_connect(view_.get(), "permission-request", G_CALLBACK(&Window::on_permission_request),
                     this);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&Window::on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(&Window::on_destroy), this);
    g_signal_connect(window_, "window-state-event", G_CALLBACK(&Window::on_state), this);

    load_page(options_.page);
    if (options_.visible)
        show();
    else
        // A window built hidden is shown later, when its page is ready, and
        // that moment is on the way to the first usable screen, while the
        // program waits idle for the web process now: its native window and
        // styles are made here, and the show only maps and paints it.
        gtk_widget_realize(GTK_WIDGET(window_));
}

Window::~Window() {
    g_signal_handlers_disconnect_by_data(view_.get(), this);
    if (!destroyed_) {
        g_signal_handlers_disconnect_by_data(window_, this);
        gtk_widget_destroy(GTK_WIDGET(window_));
    }
}

std::string Window::uri() const {
    const char* uri = webkit_web_view_get_uri(view_.get());
    return uri ? uri : "";
}

void Window::load_page(std::string_view page) {
    load_uri(app_page_uri(page));
}

void Window::load_uri(const std::string& uri) {
    webkit_web_view_load_uri(view_.get(), uri.c_str());
}

void Window::show() {
    shown_once_ = true;
    gtk_widget_show(GTK_WIDGET(window_));
}

void Window::hide() {
    gtk_widget_hide(GTK_WIDGET(window_));
}

void Window::present() {
    shown_once_ = true;
    gtk_window_present(window_);
}

void Window::request_close() {
    // GTK drops the close of a window that was never shown: a window built
    // hidden and closed before its first show (the splash, when the main
    // page is ready before the splash page asked to be shown) would stay,
    // and a later show would bring it up over the others. It is asked here
    // as GTK would ask a shown one.
    if (!shown_once_) {
        if (!(options_.on_close_request && options_.on_close_request(*this)))
            destroy(); // deletes this
        return;
    }
    gtk_window_close(window_);
}

void Window::destroy() {
    gtk_widget_destroy(GTK_WIDGET(window_));
}

void Window::maximize() {
    gtk_window_maximize(window_);
}

void Window::unmaximize() {
    gtk_window_unmaximize(window_);
}

void Window::toggle_maximize() {
    if (is_maximized())
        unmaximize();
    else
        maximize();
}

void Window::minimize() {
    gtk_window_iconify(window_);
}

void Window::restore() {
    gtk_window_deiconify(window_);
}

void Window::begin_move_drag() {
    GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(GTK_WIDGET(window_)));
    GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
    if (!pointer)
        return;
    int x = 0;
    int y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(window_, GDK_BUTTON_PRIMARY, x, y, GDK_CURRENT_TIME);
}

bool Window::is_visible() const {
    return gtk_widget_get_visible(GTK_WIDGET(window_));
}

bool Window::is_maximized() const {
    return gtk_window_is_maximized(window_);
}

Point Window::outer_position() const {
    Point point;
    gtk_window_get_position(window_, &point.x, &point.y);
    return point;
}

Size Window::outer_size() const {
    if (GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_))) {
        GdkRectangle frame{};
        gdk_window_get_frame_extents(gdk, &frame);
        return {frame.width, frame.height};
    }
    Size size;
    gtk_window_get_size(window_, &size.width, &size.height);
    return size;
}

int Window::scale_factor() const {
    return gtk_widget_get_scale_factor(GTK_WIDGET(window_));
}

void Window::move(Point outer_top_left) {
    gtk_window_move(window_, outer_top_left.x, outer_top_left.y);
}

void Window::center() {
    GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window_));
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
    GdkMonitor* monitor = gdk ? gdk_display_get_monitor_at_window(display, gdk)
                              : gdk_display_get_primary_monitor(display);
    if (!monitor && gdk_display_get_n_monitors(display) > 0)
        monitor = gdk_display_get_monitor(display, 0);
    if (!monitor)
        return;
    GdkRectangle area{};
    gdk_monitor_get_workarea(monitor, &area);
    const Size size = outer_size();
    move({area.x + (area.width - size.width) / 2, area.y + (area.height - size.height) / 2});
}

bool Window::listens(std::string_view event) const {
    return listened_.contains(event);
}

void Window::listen(std::string event) {
    listened_.insert(std::move(event));
}

void Window::unlisten(std::string_view event) {
    if (auto it = listened_.find(event); it != listened_.end())
        listened_.erase(it);
}

bool Window::allows(const NavigationRequest& request) {
    return options_.navigation_check(*this, request);
}

gboolean Window::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                  WebKitPolicyDecisionType type, gpointer data) {
    auto* self = static_cast<Window*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response))
            return FALSE;
        NavigationRequest request;
        const char* uri =
            webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        request.uri = uri ? uri : "";
        request.main_frame_document = true;
        if (self->allows(request))
            return FALSE; // WebKit's own decision: show it, or download what it cannot show
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    auto* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    NavigationRequest request;
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    request.uri = uri ? uri : "";
    request.user_gesture = webkit_navigation_action_is_user_gesture(action);
    request.redirect = webkit_navigation_action_is_redirect(action);
    request.new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    const bool allowed = self->allows(request);
    if (allowed && !request.new_window)
        webkit_policy_decision_use(decision);
    else
        webkit_policy_decision_ignore(decision);
    return TRUE;
}

void Window::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Window*>(data);
    if (event != WEBKIT_LOAD_COMMITTED)
        return;
    // A new document listens to nothing until it asks.
    self->listened_.clear();
    if (self->hooks_.committed)
        self->hooks_.committed(*self);
}

void Window::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                       gpointer data) {
    // Ended on purpose: whoever asked decides what the window shows next.
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API)
        return;
    auto* self = static_cast<Window*>(data);
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "内存超限" : "崩溃";
    // A window whose process died shows nothing and answers nothing: the main
    // window of a start would stay hidden behind the splash for good. Its page
    // is loaded again in a new process, a few times at most, so that a page
    // that kills its process at every load does not loop.
    const bool again = self->reloads_after_crash_ < kReloadsAfterCrash;
    std::cerr << "Orvan: 窗口 " << self->label() << " 的网页进程已结束（" << why << "），"
              << (again ? "重新载入页面" : "不再重新载入") << "\n";
    if (!again)
        return;
    ++self->reloads_after_crash_;
    const std::string current = self->uri();
    if (is_app_page_uri(current))
        self->load_uri(current);
    else
        self->load_page(self->options_.page);
}

GtkWidget* Window::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    // Pages never open windows. window.open() asks no policy question of its
    // own, only this one: the check hears of it here, so that it can hand a
    // link the user clicked to the desktop or announce the refusal.
    auto* self = static_cast<Window*>(data);
    NavigationRequest request;
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    request.uri = uri ? uri : "";
    request.user_gesture = webkit_navigation_action_is_user_gesture(action);
    request.redirect = webkit_navigation_action_is_redirect(action);
    request.new_window = true;
    (void)self->allows(request);
    return nullptr;
}

gboolean Window::on_permission_request(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

gboolean Window::on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Window*>(data);
    if (self->options_.on_close_request && self->options_.on_close_request(*self))
        return TRUE;
    return FALSE;
}

void Window::on_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Window*>(data);
    self->destroyed_ = true;
    if (self->hooks_.destroyed)
        self->hooks_.destroyed(*self); // deletes self
}

gboolean Window::on_state(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<Window*>(data);
    self->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
}

} // namespace orvan::framework
