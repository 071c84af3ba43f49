#pragma once

#include "store/database.hpp"

namespace orvan::api {

// The two one-off repairs of stored bodies (raw MIME source kept as text,
// style-sheet text leaked out of HTML), each run until its marker in `meta`
// is written. Nothing here fails the opening; a repair that cannot finish
// runs again at the next one.
void run_body_migrations(store::Database& db);

// The id of the first message whose body was read from its message's
// declared structure (header and part headers) by this build: bodies from
// this id on are never raw MIME source, so reading them repairs nothing.
// Rows below it, which an older build stored, may hold MIME source. The
// first opening by this build records it (one past the highest id then);
// a store that never recorded it (one made in memory) answers 0: all its
// rows are this build's. A failed read answers the largest id, so that
// every row keeps its repair.
std::int64_t first_body_read_by_header(store::Database& db);

} // namespace orvan::api
