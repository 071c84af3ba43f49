#pragma once

#include "protocol/error.hpp"
#include "protocol/imap_session.hpp"
#include "store/sync_ops.hpp"
#include "sync/replay_order.hpp"
#include "sync/server_move.hpp"
#include "sync/sync_context.hpp"
#include "sync/sync_error.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvan::sync {

// A row is tried at most this many times over all synchronisations.
inline constexpr std::int64_t SYNC_OP_MAX_ATTEMPTS = 5;

struct ReplayCounts {
    std::uint64_t succeeded = 0;
    std::uint64_t failed = 0;
    std::uint64_t backed_off = 0;

    bool any() const { return succeeded || failed || backed_off; }
    bool operator==(const ReplayCounts&) const = default;
};

// True when name is a blocked folder or lies under one.
bool match_remote_folder(const std::vector<std::string>& blocked, std::string_view name,
                         char separator = '/');

// Carries the account's queued server operations to the server over the
// context's session and writes each outcome back into its row.
asio::awaitable<SyncResult<ReplayCounts>> replay_sync_ops(const SyncContext& ctx);

} // namespace orvan::sync
