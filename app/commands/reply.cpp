/*
 * Settles a call's reply through claim(), so that only the winning call reaches the subclass's
 * send function.
 */
#include "commands/reply.hpp"

#include <cassert>

namespace orvan::commands {

bool Reply::claim() {
    // Reads and sets the flag in one atomic step: of two racing threads, one sees false.
    bool was_settled = settled_.exchange(true);
    assert(!was_settled && "a call's reply settles exactly once");
    return !was_settled;
}

void Reply::resolve(const api::Json& value) {
    if (claim())
        send_value(api::dump_json(value));
}

void Reply::reject(std::string_view error) {
    if (claim())
        send_error(std::string(error));
}

void FutureReply::send_value(std::string json_text) {
    promise_.set_value(ReplyOutcome{true, std::move(json_text)});
}

void FutureReply::send_error(std::string text) {
    promise_.set_value(ReplyOutcome{false, std::move(text)});
}

} // namespace orvan::commands
