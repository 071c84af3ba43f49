/*
 * Keeps one map entry per running account, made by the first caller and erased by finish; its list
 * holds only those who joined, so a lone leader's list is empty.
 */
#include "api/sync_runs.hpp"

namespace orvan::api {

std::optional<SyncRuns::Waiter> SyncRuns::lead_or_join(std::int64_t account_id) {
    std::lock_guard lock(mutex_);
    auto it = runs_.find(account_id);
    if (it == runs_.end()) {
        runs_.emplace(account_id, std::vector<Waiter>{});
        return std::nullopt;
    }
    auto waiter = std::make_shared<Channel<Outcome>>();
    it->second.push_back(waiter);
    return waiter;
}

void SyncRuns::finish(std::int64_t account_id, const Outcome& outcome) {
    std::vector<Waiter> waiters;
    {
        std::lock_guard lock(mutex_);
        auto it = runs_.find(account_id);
        if (it == runs_.end())
            return;
        waiters = std::move(it->second);
        runs_.erase(it);
    }
    // The entry is gone and the lock released by now, so a woken waiter can start a new run at
    // once.
    for (auto& waiter : waiters) {
        waiter->send(outcome);
        waiter->close();
    }
}

bool SyncRuns::running(std::int64_t account_id) const {
    std::lock_guard lock(mutex_);
    return runs_.contains(account_id);
}

} // namespace orvan::api
