#pragma once

#include "commands/dispatcher.hpp"
#include "commands/payload.hpp"

#include <chrono>
#include <future>
#include <string>
#include <string_view>

namespace orvan::commands::testing {

// One page call handed to the dispatcher; the future settles with its answer.
inline std::future<ReplyOutcome> send_call(AppState& state, const std::string& name,
                                           Payload payload, const std::string& window = "main") {
    auto reply = std::make_unique<FutureReply>();
    auto outcome = reply->outcome();
    dispatch(state, Call{name, std::move(payload), window, std::move(reply)});
    return outcome;
}

// One page call through the dispatcher, waited for (a synchronous command
// answers at once, an asynchronous one from the runtime).
inline ReplyOutcome call_and_wait(AppState& state, const std::string& name, Payload payload,
                                  const std::string& window = "main",
                                  std::chrono::seconds timeout = std::chrono::seconds(60)) {
    auto outcome = send_call(state, name, std::move(payload), window);
    if (outcome.wait_for(timeout) != std::future_status::ready)
        return {false, "<never answered>"};
    return outcome.get();
}

// The same with JSON arguments, which may be written in braces.
inline ReplyOutcome call_and_wait(AppState& state, const std::string& name,
                                  const api::ArgJson& args = api::ArgJson::object(),
                                  const std::string& window = "main",
                                  std::chrono::seconds timeout = std::chrono::seconds(60)) {
    return call_and_wait(state, name, Payload{args}, window, timeout);
}

// The same from the argument text a page sends, read as the bridge reads it:
// text that is no JSON object answers with the reader's refusal.
inline ReplyOutcome call_text_and_wait(AppState& state, const std::string& name,
                                       std::string_view json, const std::string& window = "main",
                                       std::chrono::seconds timeout = std::chrono::seconds(60)) {
    auto payload = parse_call_payload(json);
    if (!payload)
        return {false, payload.error()};
    return call_and_wait(state, name, std::move(*payload), window, timeout);
}

} // namespace orvan::commands::testing
