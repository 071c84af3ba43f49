#pragma once

#include <sqlite3.h>

namespace orvan::store {

// The memory functions the database engine is given: the process allocator
// behind a small cache of freed blocks for each thread.
const sqlite3_mem_methods& engine_memory_methods();

// Gives the engine those functions, unless it is running already (the call
// is then refused and changes nothing). Builds with the address sanitizer
// keep the plain allocator, whose quarantine finds our code reading a
// column's text after the engine freed it; a block kept here for reuse
// would hide that.
void use_engine_memory();

} // namespace orvan::store
