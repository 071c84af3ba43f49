#include "framework/bridge.hpp"

#include "framework/page_files.hpp"

#include <asio/post.hpp>

#include <cstring>
#include <utility>

namespace orvan::framework {

namespace {

// Settles the page's promise on the main thread, whichever thread answers.
class BridgeReply final : public commands::Reply {
public:
    // context: the context of the call's message, in which the answer is
    // made. It must be WebKit's own: a value of another JavaScript context
    // carries strings of that context's atom table into WebKit's, and the
    // two tables then free each other's strings.
    BridgeReply(std::shared_ptr<MainThread> main, WebKitScriptMessageReply* reply,
                JSCContext* context)
        : main_(std::move(main)), reply_(webkit_script_message_reply_ref(reply)),
          context_(JSC_CONTEXT(g_object_ref(context))) {}

    ~BridgeReply() override {
        // A call dropped unanswered must still settle the page's promise.
        if (!settled())
            reject("the call was dropped");
    }

protected:
    void send_value(std::string json_text) override {
        hand_over(
            [text = std::move(json_text)](WebKitScriptMessageReply* reply, JSCContext* context) {
                GBytes* bytes = g_bytes_new_static(text.data(), text.size());
                GObjectPtr<JSCValue> value(jsc_value_new_string_from_bytes(context, bytes));
                g_bytes_unref(bytes);
                webkit_script_message_reply_return_value(reply, value.get());
            });
    }

    void send_error(std::string text) override {
        hand_over([text = std::move(text)](WebKitScriptMessageReply* reply, JSCContext*) {
            webkit_script_message_reply_return_error_message(reply, text.c_str());
        });
    }

private:
    template <class F> void hand_over(F answer) {
        WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
        JSCContext* context = std::exchange(context_, nullptr);
        // Both are released on the main thread, as JavaScript objects must
        // be (a worker may answer). Dropped only when the loop has ended;
        // they then go with the process. An answer made on the main thread
        // leaves at once: queued, it waited for the next turn of the loop,
        // behind WebKit's and GTK's own work, which at start is tens to
        // hundreds of milliseconds per answer on a busy machine.
        main_->run_or_post([reply, context, answer = std::move(answer)] {
            answer(reply, context);
            webkit_script_message_reply_unref(reply);
            g_object_unref(context);
        });
    }

    std::shared_ptr<MainThread> main_;
    WebKitScriptMessageReply* reply_;
    JSCContext* context_;
};

void refuse(WebKitScriptMessageReply* reply, const char* text) {
    webkit_script_message_reply_return_error_message(reply, text);
}

// The string property as bytes, NULs included; none when not a string.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
    GObjectPtr<JSCValue> value(jsc_value_object_get_property(object, name));
    if (!value || !jsc_value_is_string(value.get()))
        return std::nullopt;
    GBytes* bytes = jsc_value_to_string_as_bytes(value.get());
    if (!bytes)
        return std::nullopt;
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string text(data ? data : "", size);
    g_bytes_unref(bytes);
    return text;
}

// Argument texts up to this size are read on the main thread.
constexpr std::size_t kMaxArgsReadOnMainThread = 256u << 10;

bool is_clean_text(std::string_view text) {
    return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr) &&
           text.find('\0') == std::string_view::npos;
}

} // namespace

Bridge::Bridge(std::shared_ptr<MainThread> main, Route framework, std::size_t max_call_bytes)
    : main_(std::move(main)), routes_(std::make_shared<Routes>(Routes{std::move(framework), {}})),
      max_call_bytes_(max_call_bytes) {}

Bridge::~Bridge() {
    for (auto& [manager, endpoint] : endpoints_)
        g_signal_handlers_disconnect_by_data(manager, this);
}

void Bridge::set_program_route(Route program, asio::any_io_executor readers) {
    routes_->program = std::move(program);
    readers_ = std::move(readers);
}

void Bridge::route(Routes& routes, commands::Call call) {
    if (call.name.find(':') != std::string::npos)
        routes.framework(std::move(call));
    else if (routes.program)
        routes.program(std::move(call));
    else
        call.reply->reject(commands::command_not_found_text(call.name));
}

GObjectPtr<WebKitUserContentManager> Bridge::content_manager_for(std::string label) {
    GObjectPtr<WebKitUserContentManager> manager(webkit_user_content_manager_new());
    webkit_user_content_manager_register_script_message_handler_with_reply(
        manager.get(), kBridgeHandler, kBridgeWorld);
    const std::string signal = std::string("script-message-with-reply-received::") + kBridgeHandler;
    g_signal_connect(manager.get(), signal.c_str(), G_CALLBACK(&Bridge::on_message), this);

    const std::string pattern = std::string(kAppOrigin) + "/*";
    const char* allow[] = {pattern.c_str(), nullptr};
    const std::string main_world(main_world_shim());
    const std::string bridge_world(bridge_world_shim());
    WebKitUserScript* page =
        webkit_user_script_new(main_world.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
    WebKitUserScript* bridge = webkit_user_script_new_for_world(
        bridge_world.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kBridgeWorld, allow, nullptr);
    webkit_user_content_manager_add_script(manager.get(), bridge);
    webkit_user_content_manager_add_script(manager.get(), page);
    webkit_user_script_unref(bridge);
    webkit_user_script_unref(page);

    endpoints_[manager.get()] = Endpoint{std::move(label), nullptr};
    return manager;
}

void Bridge::bind(WebKitUserContentManager* manager, WebKitWebView* view) {
    if (auto it = endpoints_.find(manager); it != endpoints_.end())
        it->second.view = view;
}

void Bridge::unbind(WebKitUserContentManager* manager) {
    if (endpoints_.erase(manager) > 0)
        g_signal_handlers_disconnect_by_data(manager, this);
}

void Bridge::on_message(WebKitUserContentManager* manager, JSCValue* message,
                        WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<Bridge*>(self)->receive(manager, message, reply);
}

void Bridge::receive(WebKitUserContentManager* manager, JSCValue* message,
                     WebKitScriptMessageReply* reply) {
    const auto it = endpoints_.find(manager);
    if (it == endpoints_.end() || !it->second.view)
        return refuse(reply, "not allowed");
    // The view's current document, not what the page says it is: a view
    // that has navigated away from the program gets nothing.
    const char* uri = webkit_web_view_get_uri(it->second.view);
    if (!uri || !is_app_page_uri(uri))
        return refuse(reply, "not allowed");
    if (!jsc_value_is_object(message))
        return refuse(reply, "invalid call");
    auto name = string_property(message, "cmd");
    auto args = string_property(message, "args");
    if (!name || !args)
        return refuse(reply, "invalid call");
    if (name->size() + args->size() > max_call_bytes_)
        return refuse(reply, "the call is too large");
    if (!is_clean_text(*name))
        return refuse(reply, "invalid call");

    commands::Call call;
    call.name = std::move(*name);
    call.window = it->second.label;
    call.reply = std::make_unique<BridgeReply>(main_, reply, jsc_value_get_context(message));
    if (!is_clean_text(*args)) {
        call.reply->reject("the arguments are not valid JSON: not UTF-8 text");
        return;
    }
    // Large arguments are read on the program's pool, so that the windows
    // stay responsive; the call then continues on the main thread. A call
    // still queued there when the program ends is dropped with the pool's
    // queue, and its reply settles the page's promise.
    if (args->size() > kMaxArgsReadOnMainThread && readers_) {
        asio::post(*readers_, [main = main_, routes = routes_, call = std::move(call),
                               text = std::move(*args)]() mutable {
            if (auto payload = commands::parse_call_payload(text); !payload) {
                call.reply->reject(payload.error());
                return;
            } else {
                call.payload = std::move(*payload);
            }
            main->post([routes, call = std::make_shared<commands::Call>(std::move(call))] {
                route(*routes, std::move(*call));
            });
        });
        return;
    }
    auto payload = commands::parse_call_payload(*args);
    if (!payload) {
        call.reply->reject(payload.error());
        return;
    }
    call.payload = std::move(*payload);
    route(*routes_, std::move(call));
}

void Bridge::deliver_events(WebKitWebView* view, std::string_view event,
                            std::span<const std::string_view> payloads) {
    if (payloads.empty())
        return;
    // One JSON array of the payloads, which are JSON texts each: the page
    // parses it once. A call's arguments are plain values.
    std::size_t size = 1 + payloads.size();
    for (const std::string_view payload : payloads)
        size += payload.size();
    auto* text = static_cast<char*>(g_malloc(size + 1));
    char* at = text;
    for (const std::string_view payload : payloads) {
        const char separator = at == text ? '[' : ',';
        *at++ = separator;
        std::memcpy(at, payload.data(), payload.size());
        at += payload.size();
    }
    *at++ = ']';
    *at = '\0';
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "event",
                                g_variant_new_take_string(g_strndup(event.data(), event.size())));
    g_variant_dict_insert_value(&arguments, "payloads", g_variant_new_take_string(text));
    const auto script = deliver_events_script();
    webkit_web_view_call_async_javascript_function(
        view, script.data(), static_cast<gssize>(script.size()), g_variant_dict_end(&arguments),
        kBridgeWorld, nullptr, nullptr, nullptr, nullptr);
}

} // namespace orvan::framework
