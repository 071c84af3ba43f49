#pragma once

#include "api/records.hpp"

#include <atomic>
#include <future>
#include <string>
#include <string_view>

namespace orvan::commands {

// The answer handle of one page call. It settles exactly once, with a JSON
// value or with one error string; settling twice is a programming error.
// It may be settled from any thread.
class Reply {
public:
    virtual ~Reply() = default;

    // Serialises the value here, on the thread that ran the command.
    void resolve(const api::Json& value);
    void reject(std::string_view error);
    bool settled() const { return settled_.load(); }

protected:
    virtual void send_value(std::string json_text) = 0;
    virtual void send_error(std::string text) = 0;

private:
    bool claim();
    std::atomic<bool> settled_{false};
};

// The outcome of a settled call: JSON text on success, the error text else.
struct ReplyOutcome {
    bool ok = false;
    std::string text;
};

// A reply that hands its outcome to a future: the headless shell, the
// command-line caller and the tests wait on it.
class FutureReply final : public Reply {
public:
    std::future<ReplyOutcome> outcome() { return promise_.get_future(); }

protected:
    void send_value(std::string json_text) override;
    void send_error(std::string text) override;

private:
    std::promise<ReplyOutcome> promise_;
};

} // namespace orvan::commands
