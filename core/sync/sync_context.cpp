#include "sync/sync_context.hpp"

namespace orvan::sync {

void SyncContext::send(SyncEvent event) const {
    if (events)
        events->send(std::move(event));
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
