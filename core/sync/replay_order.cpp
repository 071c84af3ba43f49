/*
 * Puts a batch of queued operations into the order in which they can be sent. Each row gets an
 * order key from the store, corrected for the server's folder separator, and the rows are sorted
 * by it. A second pass rebuilds the list from the sorted copy, pulling flag changes ahead of the
 * transfer that would otherwise make their folder and UID out of date.
 */
#include "sync/replay_order.hpp"

#include "store/sync_op_payload.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <variant>

namespace orvan::sync {

using store::SyncOp;
using store::SyncOpType;

namespace {

// With a separator other than '/', the depth of a folder creation is counted again from its remote
// name: "a.b.c" under '.' has two separators and gets depth 3. Without a remote name the store's
// own depth stays.
store::SyncOpOrderKey order_key(const SyncOp& op, char separator) {
    store::SyncOpOrderKey key = store::sync_op_order_key(op);
    if (key.rank == 0 && separator != '/') {
        const store::SyncOpPayload payload = store::read_sync_op_payload(op);
        const auto* folder = std::get_if<store::CreateFolderPayload>(&payload);
        if (folder && folder->remote_name) {
            const std::string& name = *folder->remote_name;
            key.depth =
                1 + static_cast<std::uint64_t>(std::count(name.begin(), name.end(), separator));
        }
    }
    return key;
}

} // namespace

void sort_sync_ops(std::vector<SyncOp>& ops, char separator) {
    std::vector<std::pair<store::SyncOpOrderKey, SyncOp>> keyed;
    keyed.reserve(ops.size());
    for (SyncOp& op : ops)
        keyed.emplace_back(order_key(op, separator), std::move(op));
    std::sort(keyed.begin(), keyed.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });

    // A flag change queued before a move of its message names the message by
    // its old folder and UID: it must reach the server before the move.
    struct Transfer {
        std::int64_t id;
        std::optional<std::int64_t> message_id;
        std::optional<std::int64_t> uid;
    };
    auto transfer_of = [](const SyncOp& op) -> std::optional<Transfer> {
        const store::SyncOpPayload payload = store::read_sync_op_payload(op);
        const auto* transfer = std::get_if<store::TransferPayload>(&payload);
        if (!transfer)
            return std::nullopt;
        return Transfer{op.id, transfer->message_id, transfer->uid};
    };
    // The change's UID when the row is a flag change.
    auto flag_change = [](const SyncOp& op) -> std::optional<store::FlagsPayload> {
        const store::SyncOpPayload payload = store::read_sync_op_payload(op);
        if (const auto* flags = std::get_if<store::FlagsPayload>(&payload))
            return *flags;
        return std::nullopt;
    };
    auto precedes = [](const SyncOp& flags, const store::FlagsPayload& change, const Transfer& t) {
        // Ids stand for queue order, so a flag change with id 9 is not pulled ahead of a transfer
        // with id 7.
        if (flags.id >= t.id)
            return false;
        if (flags.message_id && t.message_id && *flags.message_id == *t.message_id)
            return true;
        const auto& uid = change.uid;
        // The UID decides only for a flag row that carries no message id.
        return !flags.message_id && uid && t.uid && *uid == *t.uid;
    };

    std::vector<bool> placed(keyed.size(), false);
    ops.clear();
    for (std::size_t i = 0; i < keyed.size(); ++i) {
        if (placed[i])
            continue;
        if (auto transfer = transfer_of(keyed[i].second)) {
            // The forward scan keeps the sorted order among the flag changes it pulls out. Marking
            // them as placed stops the outer loop from reading rows already moved away.
            for (std::size_t j = i + 1; j < keyed.size(); ++j) {
                if (placed[j])
                    continue;
                auto change = flag_change(keyed[j].second);
                if (change && precedes(keyed[j].second, *change, *transfer)) {
                    placed[j] = true;
                    ops.push_back(std::move(keyed[j].second));
                }
            }
        }
        placed[i] = true;
        ops.push_back(std::move(keyed[i].second));
    }
}

} // namespace orvan::sync
