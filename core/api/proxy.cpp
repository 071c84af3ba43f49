/*
 * Loads, checks, saves and reports the proxy setting, keeping its password apart from its file. A
 * load parses the file and then takes the password from the credential store; a change is
 * validated, brought to the credential store, saved to the file and only then made live in the
 * core. The JSON built for both the file and the pages holds null where the password would be. A
 * file that cannot be read or parsed leaves a fault text beside the default setting, and lookups
 * of the effective proxy return that fault instead of an endpoint.
 */
#include "api/proxy.hpp"

#include "api/core.hpp"
#include "common/fs.hpp"
#include "common/text.hpp"
#include "crypto/credential_store.hpp"

#include <nlohmann/json.hpp>

#include <set>
#include <system_error>
#include <vector>

namespace orvan::api {

namespace {

using Ordered = nlohmann::ordered_json;

// The parsed value, or nothing when the text is not exactly one JSON value
// or repeats a key in any object.
std::optional<nlohmann::json> parse_without_repeats(std::string_view text) {
    // One set of keys for each object still open, innermost last, so a key is compared only with
    // those of its own object: {"a":{"a":1}} passes, {"a":1,"a":2} does not.
    std::vector<std::set<std::string>> open_objects;
    bool repeated = false;
    auto watch = [&](int, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
        using E = nlohmann::json::parse_event_t;
        if (event == E::object_start)
            open_objects.emplace_back();
        else if (event == E::object_end && !open_objects.empty())
            open_objects.pop_back();
        else if (event == E::key && !open_objects.empty() &&
                 !open_objects.back().insert(parsed.get<std::string>()).second)
            repeated = true;
        // Returning true keeps the value in the result; the callback only watches, and a repeat is
        // acted on after parsing.
        return true;
    };
    auto value = nlohmann::json::parse(text, watch, /*allow_exceptions=*/false);
    if (value.is_discarded() || repeated)
        return std::nullopt;
    return value;
}

// An absent value becomes null, so the key still appears in the output.
Ordered optional_text(const std::optional<std::string>& value) {
    return value ? Ordered(*value) : Ordered(nullptr);
}

// The setting as the pages and the file see it; the password never leaves.
Ordered proxy_to_ordered(const protocol::ProxyConfig& config, bool with_has_password) {
    Ordered out;
    out["mode"] = protocol::proxy_mode_text(config.mode);
    if (!config.custom) {
        out["custom"] = nullptr;
        return out;
    }
    const auto& c = *config.custom;
    Ordered custom;
    custom["kind"] = protocol::proxy_kind_text(c.kind);
    custom["host"] = c.host;
    custom["port"] = c.port;
    custom["username"] = optional_text(c.username);
    custom["password"] = nullptr;
    // Tells the page that a password exists without sending it; serialise_proxy_file passes false,
    // so the key stays out of the file.
    if (with_has_password)
        custom["hasPassword"] = c.password.has_value();
    out["custom"] = std::move(custom);
    return out;
}

// The replace handler substitutes invalid UTF-8, where the default one would throw from dump.
std::string compact(const Ordered& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Blank text counts as absent: "" and "  " give nothing, while " bob " gives "bob".
std::optional<std::string> trimmed_or_absent(const std::optional<std::string>& value) {
    if (!value)
        return std::nullopt;
    auto trimmed = trim_white_space(*value);
    if (trimmed.empty())
        return std::nullopt;
    return std::string(trimmed);
}

// The same proxy (as connections reach it) and the same user: where a
// stored password may still go.
bool same_proxy_account(const protocol::CustomProxy& live, const protocol::CustomProxy& next) {
    // The host is kept as typed, so blanks around it are ignored here; kind, port and username
    // must match exactly.
    return live.kind == next.kind && trim_white_space(live.host) == trim_white_space(next.host) &&
           live.port == next.port && live.username == next.username;
}

Ordered endpoint_text(const std::optional<protocol::ProxyEndpoint>& endpoint) {
    return endpoint ? Ordered(protocol::describe_proxy(*endpoint)) : Ordered(nullptr);
}

} // namespace

std::optional<protocol::ProxyConfig> parse_proxy_file(std::string_view text) {
    auto value = parse_without_repeats(text);
    if (!value)
        return std::nullopt;
    return protocol::proxy_config_from_json(*value);
}

std::string serialise_proxy_file(const protocol::ProxyConfig& config) {
    return proxy_to_ordered(config, false)
        .dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Trouble is reported through the fault field, not as an error. A file that does not exist gives
// the default setting with no fault; another read error or content that does not parse sets the
// fault and leaves the default in place.
asio::awaitable<LoadedProxy> load_proxy_config(std::filesystem::path data_dir,
                                               std::shared_ptr<crypto::CredentialStore> store,
                                               bool store_outlives_process) {
    LoadedProxy loaded;
    auto bytes = read_whole_file(data_dir / kProxyFileName);
    if (!bytes) {
        if (bytes.error() != std::errc::no_such_file_or_directory)
            loaded.fault = kProxyFileDamagedText;
        co_return loaded;
    }
    auto config = parse_proxy_file(as_text(*bytes));
    if (!config) {
        loaded.fault = kProxyFileDamagedText;
        co_return loaded;
    }
    loaded.config = std::move(*config);
    if (!loaded.config.custom)
        co_return loaded;
    auto& custom = *loaded.config.custom;
    if (custom.password && !custom.password->empty()) {
        // A file from before the password moved into the credential store:
        // move it there now, and only then take it out of the file.
        if (store_outlives_process) {
            // Saving writes null in place of the password, so doing it after a failed put would
            // destroy the only copy. If the save itself fails, the file still holds the password
            // and the next load tries the move again. A store that ends with the process never
            // gets this far, as the password would be lost with it.
            auto put = co_await store->put(kProxyCredRef, SecretBytes::from_text(*custom.password));
            if (put)
                (void)save_proxy_config(data_dir, loaded.config);
        }
        // The password read from the file stays in the loaded setting whether or not it was moved,
        // so it can be used at once.
        co_return loaded;
    }
    // Turns an empty password from the file into an absent one; the store is then asked only if
    // there is a user name to go with it.
    custom.password.reset();
    if (custom.username) {
        auto secret = co_await store->get(kProxyCredRef);
        // A failed lookup or a secret that is not valid UTF-8 leaves the password absent and sets
        // no fault.
        if (secret && is_valid_utf8(secret->text()))
            custom.password = std::string(secret->text());
    }
    co_return loaded;
}

// The password in config is not written, so a caller that wants to keep it must have put it into
// the credential store first.
std::expected<void, std::string> save_proxy_config(const std::filesystem::path& data_dir,
                                                   const protocol::ProxyConfig& config) {
    if (auto made = create_private_dirs(data_dir); !made)
        return std::unexpected(made.error().message());
    auto text = serialise_proxy_file(config);
    auto target = data_dir / kProxyFileName;
    // Lies in the same directory as the target, hence on the same file system, where a rename can
    // replace the file.
    auto tmp = data_dir / (std::string(kProxyFileName) + ".tmp");
    if (auto written = replace_file(target, as_bytes(text), tmp); !written)
        return std::unexpected(written.error().message());
    return {};
}

protocol::ProxyConfig proxy_snapshot(const AppCore& core) {
    return core.current_proxy();
}

// The fault is tested first because the setting beside it is only the default; resolving that
// would give an answer nobody chose.
std::expected<std::optional<protocol::ProxyEndpoint>, std::string>
effective_proxy(const AppCore& core) {
    if (auto fault = core.current_proxy_fault())
        return std::unexpected(std::move(*fault));
    return protocol::resolve_proxy(proxy_snapshot(core), protocol::read_system_proxy);
}

// Works like effective_proxy, but the host and the system's no-proxy list take part, so the answer
// can differ from host to host.
std::expected<std::optional<protocol::ProxyEndpoint>, std::string>
effective_proxy_for_host(const AppCore& core, std::string_view host) {
    if (auto fault = core.current_proxy_fault())
        return std::unexpected(std::move(*fault));
    return protocol::resolve_proxy_for_host(proxy_snapshot(core), host, protocol::read_system_proxy,
                                            protocol::read_system_no_proxy());
}

std::string proxy_config_get(const AppCore& core) {
    auto out = proxy_to_ordered(proxy_snapshot(core), true);
    // A damaged file reads as the default setting, but every connection is
    // refused: the page must not show that as a direct connection.
    out["fault"] = optional_text(core.current_proxy_fault());
    return compact(out);
}

// "resolved" is null after a fault as well as after a failed resolve, and "fault" tells the first
// case apart. The system's own value is reported whatever the mode.
std::string proxy_status(const AppCore& core) {
    auto config = proxy_snapshot(core);
    std::optional<protocol::ProxyEndpoint> endpoint;
    if (!core.current_proxy_fault())
        if (auto resolved = protocol::resolve_proxy(config, protocol::read_system_proxy))
            endpoint = std::move(*resolved);
    Ordered out;
    out["mode"] = protocol::proxy_mode_text(config.mode);
    out["resolved"] = endpoint_text(endpoint);
    out["systemRaw"] = optional_text(protocol::read_system_proxy("https"));
    out["fault"] = optional_text(core.current_proxy_fault());
    return compact(out);
}

// All checks on the input come before the first write, so a refused one leaves the credential
// store, the file and the live setting as they were. The live setting is replaced last, so
// connections do not pick up a setting that failed to save.
asio::awaitable<ApiResult<std::string>> proxy_config_set(std::shared_ptr<AppCore> core,
                                                         ProxySetInput input) {
    protocol::ProxyConfig next;
    // A mode this program does not know is refused: taking it for "none"
    // would answer "persisted" and quietly connect directly.
    const auto mode = protocol::parse_proxy_mode(input.mode);
    if (!mode)
        co_return std::unexpected(
            ApiError::config("代理模式非法: " + input.mode + "（应为 none、system 或 custom）"));
    next.mode = *mode;
    const auto live = proxy_snapshot(*core);
    const std::optional<std::string> live_password =
        live.custom ? live.custom->password : std::nullopt;
    if (next.mode == protocol::ProxyMode::Custom) {
        // A kind this program does not speak is refused rather than quietly
        // taken for another one (the letter case does not matter).
        const auto kind = protocol::parse_proxy_kind(ascii_lower(input.kind));
        if (!kind)
            co_return std::unexpected(
                ApiError::config("代理类型非法: " + input.kind + "（应为 http 或 socks5）"));
        if (has_cr_lf_or_nul(input.host))
            co_return std::unexpected(ApiError::config("自定义代理地址含换行或 NUL"));
        protocol::CustomProxy custom;
        custom.kind = *kind;
        custom.host = input.host;
        custom.port = static_cast<std::uint16_t>(input.port);
        custom.username = trimmed_or_absent(input.username);
        // Without a user name no password is kept, whatever the input holds, and one stored
        // earlier is removed further down.
        if (custom.username) {
            if (auto password = trimmed_or_absent(input.password))
                custom.password = std::move(password);
            else if (live.custom && same_proxy_account(*live.custom, custom))
                // An empty password field means "unchanged", but only for the
                // proxy it was given for: kept for another host, port, kind or
                // user it would be sent to a server it was never meant for.
                custom.password = live_password;
        }
        next.custom = std::move(custom);
    }

    // Resolving before anything is written refuses a setting that cannot be resolved; the result
    // is used again in the answer.
    auto resolved = protocol::resolve_proxy(next, protocol::read_system_proxy);
    if (!resolved)
        co_return std::unexpected(ApiError::config(std::move(resolved.error())));

    // Three cases follow: a password that differs from the live one is put, a live one with no
    // successor is removed, and otherwise the store is not touched. Switching from custom to
    // another mode is the second case, since next.custom is then empty.
    const std::optional<std::string> next_password =
        next.custom ? next.custom->password : std::nullopt;
    auto store = core->current_credential_store();
    if (next_password && next_password != live_password) {
        auto put = co_await store->put(kProxyCredRef, SecretBytes::from_text(*next_password));
        if (!put)
            co_return std::unexpected(map_crypto_error(put.error()));
    } else if (!next_password && live_password) {
        auto removed = co_await store->remove(kProxyCredRef);
        // An entry that is already gone is the state wanted here, so NotFound does not stop the
        // change.
        if (!removed && removed.error().kind() != crypto::CryptoError::Kind::NotFound)
            co_return std::unexpected(map_crypto_error(removed.error()));
    }

    if (auto saved = save_proxy_config(core->data_dir(), next); !saved)
        co_return std::unexpected(ApiError::config(std::move(saved.error())));
    core->replace_proxy(std::move(next));

    Ordered out;
    out["mode"] = input.mode;
    out["persisted"] = true;
    out["resolved"] = endpoint_text(*resolved);
    co_return compact(out);
}

} // namespace orvan::api
