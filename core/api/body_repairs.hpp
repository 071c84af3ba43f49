#pragma once

#include "store/database.hpp"

namespace orvan::api {

// The two one-off repairs of stored bodies (raw MIME source kept as text,
// style-sheet text leaked out of HTML), each run until its marker in `meta`
// is written. Nothing here fails the opening; a repair that cannot finish
// runs again at the next one.
void run_body_migrations(store::Database& db);

} // namespace orvan::api
