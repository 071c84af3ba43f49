#pragma once

#include "protocol/error.hpp"
#include "protocol/imap_session.hpp"
#include "store/sync_ops.hpp"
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

// Folder creations first (parents before children, counted in the server's
// hierarchy separator), then moves and copies, then flag changes, then the
// rest; ties by id. A flag change queued before a move or copy of the same
// message is taken just before that move, so that it still names the
// message by its old folder and UID.
void sort_sync_ops(std::vector<store::SyncOp>& ops, char separator = '/');

// True when name is a blocked folder or lies under one.
bool match_remote_folder(const std::vector<std::string>& blocked, std::string_view name,
                         char separator = '/');

// Whether a refusal's display text says that the folder already exists.
bool says_already_exists(std::string_view display_text);
// Whether a COPY or MOVE refusal says that the target folder is missing.
bool says_target_missing(std::string_view display_text);

// (UIDVALIDITY, UID) of a copied message in the target, when the server said.
using CopyUid = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

// Selects `source` unless it is the remembered mailbox, then UID COPY. The
// answer carries the copy's UIDVALIDITY with its UID: a moved row takes both,
// so that the target's next sync finds it.
asio::awaitable<std::expected<CopyUid, protocol::ProtocolError>>
replay_copy(protocol::ImapSession& session, std::optional<std::string>& remembered,
            const std::string& source, const std::string& target, std::uint32_t uid);

// Carries the account's queued server operations to the server over the
// context's session and writes each outcome back into its row.
asio::awaitable<SyncResult<ReplayCounts>> replay_sync_ops(const SyncContext& ctx);

} // namespace orvan::sync
