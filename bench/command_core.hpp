#pragma once

// The program's core over a benchmark's store, reached through the command
// dispatcher as the pages reach it.

#include "commands/app_state.hpp"
#include "store/blob_store.hpp"
#include "store/database.hpp"

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace orvan::bench {

// The key the benchmarks give their stores: 32 bytes of 0xcc, in the hex
// form the database takes.
inline const std::string kStoreKeyHex(64, 'c');

// The blob store under `dir`/blobs, keyed as the program keys it from the
// store's key. Fails with a text.
std::expected<store::BlobStore, std::string> bench_blob_store(const std::filesystem::path& dir);

// The core as the program builds it over the opened store and blob store,
// in the slot of a new application state. Fails with a text.
std::expected<std::unique_ptr<commands::AppState>, std::string>
command_state(const std::filesystem::path& dir, std::unique_ptr<store::Database> db,
              store::BlobStore blobs);

struct CallTiming {
    double wall_ms = 0;
    double cpu_ms = 0; // of the whole process, which runs nothing else meanwhile
    std::string answer;
};

// One call through the dispatcher, from handing it over to its answer; an
// error answer fails with the command's text.
std::expected<CallTiming, std::string> timed_call(commands::AppState& state,
                                                  const std::string& name, const std::string& json);

} // namespace orvan::bench
