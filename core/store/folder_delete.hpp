#pragma once

// Deletion of a folder with its sub-folders, in two calls around the server
// work: collect what is to go, then delete it all in one transaction.

#include "store/blob_store.hpp"
#include "store/database.hpp"
#include "store/error.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::store {

struct FolderSubtree {
    // The folder first, then every sub-folder in the order found.
    std::vector<std::int64_t> folder_ids;
    // The folder's remote name first, then those of the sub-folders found by
    // name ("<name>/..."); sub-folders found only by parent link are local.
    std::vector<std::string> remote_names;
    std::int64_t account_id = 0;
};

// Refuses a protected folder; a missing one is NotFound "folder <id>".
StoreResult<FolderSubtree> collect_folder_subtree(Database& db, std::int64_t folder_id);

// Deletes the folders with their messages, attachment rows, label links and
// queued operations, and every thread of the account left without a message;
// threads that keep messages elsewhere have their counters recomputed.
// Answers the blob references of the deleted rows that no remaining row
// names, each once; the caller removes those files. All or nothing.
StoreResult<std::vector<std::string>> delete_folders_cascade(Database& db,
                                                             const std::vector<std::int64_t>& ids);

// Whether any message, attachment, outbox item or draft still names the blob.
// A blob file may only be removed when this is false: files are shared by
// content, so one file can serve rows of several folders.
StoreResult<bool> blob_ref_in_use(Database& db, std::string_view ref);

// Removes the blob file only when no row names it any more, checked at the
// moment of removal: between the cascade and this call, other work may have
// stored the same content again under the same reference. Answers whether a
// file was removed. Call it with the database lock held.
StoreResult<bool> delete_blob_if_unused(Database& db, const BlobStore& blobs, std::string_view ref);

} // namespace orvan::store
