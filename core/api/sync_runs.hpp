#pragma once

// One synchronisation per account at a time: a second request for an
// account that is already synchronising joins the running one and gets its
// outcome, instead of running beside it and interleaving in the store.

#include "api/api_error.hpp"
#include "common/channel.hpp"
#include "sync/sync_event.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace orvan::api {

class SyncRuns {
public:
    using Outcome = ApiResult<sync::SyncReport>;
    using Waiter = std::shared_ptr<Channel<Outcome>>;

    // Nothing when the caller is to run the account's synchronisation (it
    // must call finish() afterwards); otherwise the channel on which the
    // running one's outcome arrives.
    std::optional<Waiter> lead_or_join(std::int64_t account_id);
    // Ends the account's run and hands its outcome to every caller that
    // joined it.
    void finish(std::int64_t account_id, const Outcome& outcome);
    // Whether a synchronisation of the account is running, from its start to
    // the end of everything that follows its engine (rules included).
    bool running(std::int64_t account_id) const;

private:
    mutable std::mutex mutex_;
    std::map<std::int64_t, std::vector<Waiter>> runs_;
};

} // namespace orvan::api
