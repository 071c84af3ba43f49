/*
 * Builds the callback that copies the write-ahead log over a connection of its own, and passes a
 * run's events to its listener. The callback opens its connection on the first call and keeps it
 * for later ones. Events go from emit_text through emit to send, which drops them when the context
 * has no channel.
 */
#include "sync/sync_context.hpp"

#include "common/secret.hpp"
#include "store/open.hpp"

#include <memory>

namespace orvan::sync {

WalCheckpointer second_connection_checkpointer(std::string path, std::string key_hex) {
    struct State {
        std::string path;
        std::string key_hex;
        std::unique_ptr<store::Database> db;
        bool failed = false;
        // The body of a destructor runs before the members go, so the key's buffer is still there
        // to be wiped.
        ~State() { secure_zero(key_hex.data(), key_hex.size()); }
    };
    // A std::function must be copyable and State owns a unique_ptr, so the state is shared: copies
    // of the callback use one connection and one failure mark.
    auto state = std::make_shared<State>();
    state->path = std::move(path);
    state->key_hex = std::move(key_hex);
    return [state] {
        if (state->failed)
            return;
        if (!state->db) {
            auto opened = store::open_for_checkpoints(state->path, state->key_hex);
            if (!opened) {
                // Remembered, so that later calls return at once instead of trying to open again.
                state->failed = true;
                return;
            }
            state->db = std::move(*opened);
        }
        (void)store::checkpoint_wal_beside(*state->db);
    };
}

void SyncContext::send(SyncEvent event) const {
    if (events)
        events->send(std::move(event));
}

void SyncContext::send_all(std::vector<SyncEvent> batch) const {
    if (events && !batch.empty())
        events->send_all(batch);
}

void SyncContext::emit(SyncEventKind kind, std::optional<std::string> folder,
                       std::string detail) const {
    send(SyncEvent{account_id, kind, std::move(folder), std::move(detail), std::nullopt});
}

void SyncContext::emit_text(SyncEventKind kind, const std::optional<std::string>& folder,
                            std::string_view detail) const {
    emit(kind, folder, std::string(detail));
}

} // namespace orvan::sync
