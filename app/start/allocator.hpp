#pragma once

// Settings of the C library's allocator for the whole process, made once at
// its start before any other thread runs.

namespace orvan::start {

void tune_allocator();

} // namespace orvan::start
