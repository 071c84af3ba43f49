#pragma once

#include "store/database.hpp"
#include "store/error.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace orvan::store {

// Path that opens the in-memory database of the core's in-memory mode: same
// keying and schema, no write-ahead log.
inline constexpr const char* kMemoryPath = ":memory:";

// A write-ahead log larger than this is checkpointed at open.
inline constexpr std::int64_t kWalCheckpointThreshold = 32 * 1024 * 1024;

// Opens the one connection: keys it with the 32-byte data key given as 64
// lower-case hexadecimal characters, checks the key with a first read, turns
// on foreign keys and WAL, brings the schema to the current version, seeds
// the default folders and repairs undecoded folder names.
StoreResult<std::unique_ptr<Database>> open_database(const std::string& path,
                                                     const std::string& key_hex);

// A second connection to a database open_database has opened, for copying
// its write-ahead log into it (checkpoint_wal_beside) while the first one
// writes: keyed and checked, nothing else changed.
StoreResult<std::unique_ptr<Database>> open_for_checkpoints(const std::string& path,
                                                            const std::string& key_hex);

// Keys the connection and proves the key right with a first read (a wrong key
// fails there with the engine's "file is not a database").
StoreResult<void> apply_database_key(Database& db, const std::string& key_hex);

struct WalCheckpoint {
    std::int64_t busy = 0;
    std::int64_t log_frames = 0;
    std::int64_t checkpointed_frames = 0;
};

// Copies the whole log into the database file and truncates the "-wal" file.
StoreResult<WalCheckpoint> checkpoint_wal(Database& db);

// Copies what the write-ahead log holds into the database as far as it can
// without waiting for any reader or writer, which go on meanwhile.
StoreResult<WalCheckpoint> checkpoint_wal_beside(Database& db);

// True when "<db_path>-wal" exists and is larger than the threshold.
bool wal_exceeds_threshold(const std::string& db_path);

// A row that keeps no index words has its full-text entry taken out with
// words made again from it (message_fts_tokens), which must be the words it
// went in with. When what makes them (index_words_maker: this program's
// rules, the ICU data a system update may change) is not what the store's
// index was made by, the index is made again from the rows. Answers whether
// it was. Part of every open.
StoreResult<bool> keep_index_words_current(Database& db);

// Gives every account the five protected default folders it lacks; answers
// how many were inserted.
StoreResult<std::int64_t> ensure_default_folders(Database& db);

// Decodes folder display names that were stored empty or still in modified
// UTF-7; answers how many changed.
StoreResult<std::int64_t> repair_folder_display_names(Database& db);

} // namespace orvan::store
