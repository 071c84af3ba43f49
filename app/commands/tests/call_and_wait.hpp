#pragma once

#include "commands/dispatcher.hpp"

#include <chrono>
#include <string>

namespace orvan::commands::testing {

// One page call through the dispatcher, waited for (a synchronous command
// answers at once, an asynchronous one from the runtime).
inline ReplyOutcome call_and_wait(AppState& state, const std::string& name,
                                  const api::ArgJson& args = api::ArgJson::object(),
                                  const std::string& window = "main") {
    auto reply = std::make_unique<FutureReply>();
    auto outcome = reply->outcome();
    dispatch(state, Call{name, args, window, std::move(reply)});
    if (outcome.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
        return {false, "<not answered>"};
    return outcome.get();
}

} // namespace orvan::commands::testing
