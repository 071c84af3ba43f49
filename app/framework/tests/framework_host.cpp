// The framework with its test pages and test commands in a program of its
// own, for what needs a separate process: WebKitWebDriver drives it (with
// --automation, test builds only) and bench/framework_start_bench times its
// start (with --bench: it prints "painted" once the first page has been
// drawn, and ends).
//
//   orvan_framework_host [--automation] [--bench]

#include "commands/dispatcher.hpp"
#include "framework/framework.hpp"
#include "framework/tests/test_commands.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

namespace {

using namespace orvan;

// Resolves once two animation frames have passed after the load: the page
// has then been laid out and drawn.
constexpr const char* kAfterFirstPaint =
    "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r))); return true;";

struct Host {
    framework::Framework* framework = nullptr;
    bool bench = false;
};

void on_painted(GObject* view, GAsyncResult* result, gpointer data) {
    auto* host = static_cast<Host*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view),
                                                                            result, &error);
    if (value) {
        std::printf("painted\n");
        std::fflush(stdout);
        g_object_unref(value);
        host->framework->request_exit(0);
    } else {
        std::fprintf(stderr, "orvan_framework_host: %s\n", error ? error->message : "no answer");
        if (error)
            g_error_free(error);
        host->framework->request_exit(1);
    }
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer host) {
    if (event != WEBKIT_LOAD_FINISHED)
        return;
    g_signal_handlers_disconnect_by_func(view, reinterpret_cast<gpointer>(on_load_changed), host);
    webkit_web_view_call_async_javascript_function(view, kAfterFirstPaint, -1, nullptr, nullptr,
                                                   nullptr, nullptr, on_painted, host);
}

} // namespace

int main(int argc, char** argv) {
    Host host;
    bool automation = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--automation") == 0) {
            automation = true;
        } else if (std::strcmp(argv[i], "--bench") == 0) {
            host.bench = true;
        } else {
            std::fprintf(stderr, "orvan_framework_host: unknown argument %s\n", argv[i]);
            return 2;
        }
    }
    char folder[] = "/tmp/orvan-framework-host-XXXXXX";
    if (!mkdtemp(folder)) {
        std::perror("mkdtemp");
        return 1;
    }

    framework::FrameworkConfig config;
    // One id per process: runs of the benchmark follow each other closely.
    config.application_id = "org.orvan.FrameworkHost.run" + std::to_string(getpid());
    config.version = "0.6.0";
    config.data_dir = folder;
    config.pages = &framework::embedded_pages();
    config.automation = automation;
    config.on_startup = [&host](framework::Framework& fw) -> std::expected<void, std::string> {
        framework::WindowOptions options;
        options.label = "main";
        options.page = "index.html";
        options.title = "Orvan";
        options.size = {800, 600};
        options.center = true;
        auto window = fw.build_window(std::move(options));
        if (!window)
            return std::unexpected(window.error());
        if (host.bench)
            g_signal_connect((*window)->web_view(), "load-changed", G_CALLBACK(on_load_changed),
                             &host);
        return {};
    };
    auto created = framework::Framework::create(std::move(config));
    if (!created) {
        std::fprintf(stderr, "orvan_framework_host: %s\n", created.error().c_str());
        return framework::kStartFailedExitCode;
    }
    host.framework = created->get();
    commands::AppState state(folder);
    host.framework->set_dispatcher(
        [&state](commands::Call call) {
            commands::dispatch(framework::testing::test_command_table(), state, std::move(call));
        },
        state.runtime().blocking_pool().get_executor());
    const int code = host.framework->run();
    created->reset();
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
    return code;
}
