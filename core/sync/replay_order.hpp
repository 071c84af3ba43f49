#pragma once

#include "store/sync_ops.hpp"

#include <vector>

namespace orvan::sync {

// Folder creations first (parents before children, counted in the server's
// hierarchy separator), then moves and copies, then flag changes, then the
// rest; ties by id. A flag change queued before a move or copy of the same
// message is taken just before that move, so that it still names the
// message by its old folder and UID.
void sort_sync_ops(std::vector<store::SyncOp>& ops, char separator = '/');

} // namespace orvan::sync
