#pragma once

// The command bridge: page calls in, replies and events out.
//
// Every window's view gets a content manager of its own, so that a call is
// known to come from that window. Its script-message handler lives in the
// isolated world kBridgeWorld, into which only the framework injects a
// script, and only into the top frame of the program's pages (page_shim):
// frames, other origins and page scripts cannot post to it. Each call is
// still checked here before anything runs: it must come from a view whose
// current document is a page of the program, be of a sane size, and carry
// JSON arguments. Names with ":" go to the framework's own commands, the rest
// to the program's dispatcher; either answers through the call's Reply,
// from any thread, exactly once.

#include "commands/dispatcher.hpp"
#include "framework/gobject_ptr.hpp"
#include "framework/main_thread.hpp"
#include "framework/page_shim.hpp"

#include <webkit2/webkit2.h>

#include <asio/any_io_executor.hpp>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

namespace orvan::framework {

class Bridge {
public:
    using Route = std::function<void(commands::Call)>;

    // framework: the framework's commands (names with ":"), called on the
    // main thread. The program's route is set later (set_program_route).
    Bridge(std::shared_ptr<MainThread> main, Route framework,
           std::size_t max_call_bytes = kMaxCallBytes);
    ~Bridge();
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // The program's commands; until set, every such call answers
    // "Command <name> not found". Large arguments are read on `readers` (the
    // program's blocking pool), so that the windows stay responsive; until
    // it is set they are read on the main thread.
    void set_program_route(Route program, asio::any_io_executor readers);

    // A content manager for the view of the window of this label: the
    // handler and both page scripts. Calls through it carry the label once
    // bind() has named its view.
    GObjectPtr<WebKitUserContentManager> content_manager_for(std::string label);
    void bind(WebKitUserContentManager* manager, WebKitWebView* view);
    // Before the view goes: later calls through the manager are dropped.
    void unbind(WebKitUserContentManager* manager);

    // Hands the event to the page of the view once for each payload (JSON
    // text), in their order, in one call: the page handles them all in one
    // task. A call each was a task of the web process per payload, which a
    // first synchronisation sends by the tens of thousands. The page-side
    // script checks again that it runs in a page of the program.
    static void deliver_events(WebKitWebView* view, std::string_view event,
                               std::span<const std::string_view> payloads);

private:
    struct Endpoint {
        std::string label;
        WebKitWebView* view = nullptr;
    };

    static void on_message(WebKitUserContentManager* manager, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer self);
    void receive(WebKitUserContentManager* manager, JSCValue* message,
                 WebKitScriptMessageReply* reply);

    struct Routes {
        Route framework;
        Route program;
    };
    // Routes a call on the main thread.
    static void route(Routes& routes, commands::Call call);

    std::shared_ptr<MainThread> main_;
    // Shared with the readers of large arguments.
    std::shared_ptr<Routes> routes_;
    std::optional<asio::any_io_executor> readers_;
    std::size_t max_call_bytes_;
    std::unordered_map<WebKitUserContentManager*, Endpoint> endpoints_;
};

} // namespace orvan::framework
