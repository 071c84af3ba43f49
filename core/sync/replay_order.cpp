#include "sync/replay_order.hpp"

#include "sync/op_payload.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>

namespace orvan::sync {

using nlohmann::json;
using store::SyncOp;
using store::SyncOpType;

namespace {

store::SyncOpOrderKey order_key(const SyncOp& op, char separator) {
    store::SyncOpOrderKey key = store::sync_op_order_key(op);
    if (key.rank == 0 && separator != '/') {
        if (auto name = string_member(parse_payload(op.payload_json), "remote_name"))
            key.depth =
                static_cast<std::uint64_t>(std::count(name->begin(), name->end(), separator)) + 1;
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
        json payload = parse_payload(op.payload_json);
        if (!is_transfer(string_member(payload, "op")))
            return std::nullopt;
        return Transfer{op.id, int_member(payload, "message_id"), int_member(payload, "uid")};
    };
    auto is_flag_change = [](const SyncOp& op) {
        return op.op_type == SyncOpType::Flags && !is_transfer(op_name(op));
    };
    auto precedes = [](const SyncOp& flags, const Transfer& t) {
        if (flags.id >= t.id)
            return false;
        if (flags.message_id && t.message_id && *flags.message_id == *t.message_id)
            return true;
        auto uid = int_member(parse_payload(flags.payload_json), "uid");
        return !flags.message_id && uid && t.uid && *uid == *t.uid;
    };

    std::vector<bool> placed(keyed.size(), false);
    ops.clear();
    for (std::size_t i = 0; i < keyed.size(); ++i) {
        if (placed[i])
            continue;
        if (auto transfer = transfer_of(keyed[i].second)) {
            for (std::size_t j = i + 1; j < keyed.size(); ++j)
                if (!placed[j] && is_flag_change(keyed[j].second) &&
                    precedes(keyed[j].second, *transfer)) {
                    placed[j] = true;
                    ops.push_back(std::move(keyed[j].second));
                }
        }
        placed[i] = true;
        ops.push_back(std::move(keyed[i].second));
    }
}

} // namespace orvan::sync
