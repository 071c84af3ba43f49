/*
 * Lets a test that occupies the main thread wait for asynchronous work by turning the GLib main
 * loop itself. The helpers that run scripts, take snapshots, use a worker or let time pass start
 * their work and then sit in pump_until until a flag or the clock ends the wait. WebKit answers
 * arrive in callbacks on that same loop, so their results need no locking. Each callback holds its
 * own shared reference to the result, so an answer that comes after the waiter gave up still
 * writes to live memory.
 */
#include "framework/tests/gui_harness.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>

namespace orvan::framework::testing {

bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    // Wakes the loop now and then, so that a condition that changes without
    // any source firing is still seen. Below every other source: a condition
    // slower to check than the interval (a capture of the screen on a busy
    // machine) finds the ticker due after every turn, and at the default
    // priority it alone would run, never GTK's drawing nor WebKit's messages,
    // which wait below it.
    const guint ticker = g_timeout_add_full(
        G_PRIORITY_LOW, 10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr,
        nullptr);
    // Checked before the first turn, so a condition that already holds returns without dispatching
    // anything, and a zero timeout still gets one check. The deadline is looked at only between
    // turns, so a slow callback or a slow done() can carry the wait past it.
    bool met = done();
    while (!met && std::chrono::steady_clock::now() < until) {
        // TRUE lets this sleep until a source is ready; the ticker keeps that sleep to about 10 ms
        // when nothing else happens.
        g_main_context_iteration(nullptr, TRUE);
        met = done();
    }
    g_source_remove(ticker);
    return met;
}

void pump_for(std::chrono::milliseconds duration) {
    const auto until = std::chrono::steady_clock::now() + duration;
    // The extra second keeps the timeout behind the condition: for 50 ms the condition turns true
    // at 50 ms, while the limit stands at 1050 ms.
    pump_until([&] { return std::chrono::steady_clock::now() >= until; }, duration + 1s);
}

namespace {

struct JsOutcome {
    bool done = false;
    std::expected<nlohmann::json, std::string> value = std::unexpected(std::string("no answer"));
};

// Takes ownership of data, a heap-allocated shared_ptr, and deletes it on both the success and the
// error path. done is set last, once value holds the result.
void js_finished(GObject* view, GAsyncResult* result, gpointer data) {
    auto* outcome = static_cast<std::shared_ptr<JsOutcome>*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                            result, &error);
    if (!value) {
        (*outcome)->value = std::unexpected(std::string(error ? error->message : "failed"));
        if (error)
            g_error_free(error);
    } else {
        // An undefined result, as from a script without a return, becomes JSON null. Parsing has
        // exceptions switched off because this runs as a C callback, through which none may pass.
        char* json = jsc_value_is_undefined(value) ? nullptr : jsc_value_to_json(value, 0);
        (*outcome)->value = json ? nlohmann::json::parse(json, nullptr, false) : nlohmann::json();
        g_free(json);
        g_object_unref(value);
    }
    (*outcome)->done = true;
    delete outcome;
}

} // namespace

std::expected<nlohmann::json, std::string> run_js(Window& window, std::string_view body,
                                                  const char* world) {
    auto outcome = std::make_shared<JsOutcome>();
    const std::string text(body);
    webkit_web_view_call_async_javascript_function(
        window.web_view(), text.c_str(), static_cast<gssize>(text.size()), nullptr, world, nullptr,
        nullptr, js_finished, new std::shared_ptr<JsOutcome>(outcome));
    if (!pump_until([&] { return outcome->done; }))
        return std::unexpected(std::string("the script did not finish"));
    return outcome->value;
}

Window& open_page(std::string label, std::string page, WindowOptions options) {
    options.label = std::move(label);
    options.page = std::move(page);
    if (options.title.empty())
        options.title = options.label;
    options.size = {480, 320};
    auto built = framework().build_window(std::move(options));
    if (!built)
        throw std::runtime_error(built.error());
    Window& window = **built;
    const bool ready = pump_until([&] {
        if (webkit_web_view_is_loading(window.web_view()))
            return false;
        // This turns the loop again from inside the outer pump_until condition. A script error
        // counts as not ready yet, so the outer wait simply asks again.
        auto ready = run_js(window, "return window.testReady === true;");
        return ready && *ready == true;
    });
    if (!ready)
        throw std::runtime_error("the page " + window.uri() + " did not get ready");
    return window;
}

bool save_snapshot(Window& window, const std::string& name) {
    struct Shot {
        bool done = false;
        bool saved = false;
        std::string path;
    };
    auto shot = std::make_shared<Shot>();
    const std::filesystem::path folder = ORVAN_SCREENSHOTS;
    std::error_code ignored;
    // A failure here is not reported by itself; it shows up as a PNG that cannot be written, and
    // so as a false result.
    std::filesystem::create_directories(folder, ignored);
    shot->path = (folder / (name + ".png")).string();
    webkit_web_view_get_snapshot(
        window.web_view(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
            auto* shot = static_cast<std::shared_ptr<Shot>*>(data);
            cairo_surface_t* surface =
                webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
            if (surface) {
                (*shot)->saved = cairo_surface_write_to_png(surface, (*shot)->path.c_str()) ==
                                 CAIRO_STATUS_SUCCESS;
                cairo_surface_destroy(surface);
            }
            (*shot)->done = true;
            delete shot;
        },
        new std::shared_ptr<Shot>(shot));
    return pump_until([&] { return shot->done; }) && shot->saved;
}

void run_on_worker(const std::function<void()>& fn) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
        fn();
        done = true;
    });
    // Turning the loop here lets fn make calls that wait for the main thread. The join must come
    // before returning, since the thread uses done and fn by reference.
    const bool finished = pump_until([&] { return done.load(); });
    worker.join();
    if (!finished)
        ADD_FAILURE() << "the worker did not finish in time";
}

void close_all_windows() {
    for (Window* window : framework().windows())
        window->destroy();
    // Let the web processes see their pages go.
    pump_for(50ms);
}

} // namespace orvan::framework::testing
