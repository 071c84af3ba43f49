#include "store/folder_delete.hpp"

#include "common/try.hpp"
#include "store/folders.hpp"
#include "store/threading.hpp"

#include <unordered_map>
#include <unordered_set>

namespace orvan::store {

namespace {

// Prepares a statement whose SQL holds a placeholder list and binds the ids
// to it, `times` times over, in order.
DbResult<Statement> prepare_with_ids(Database& db, const std::string& sql,
                                     const std::vector<std::int64_t>& ids, int times = 1) {
    auto stmt = TRY(db.prepare(sql));
    int index = 0;
    for (int round = 0; round < times; ++round)
        for (std::int64_t id : ids)
            TRY_VOID(stmt.bind(++index, id));
    return stmt;
}

DbResult<void> run_with_ids(Database& db, const std::string& sql,
                            const std::vector<std::int64_t>& ids, int times = 1) {
    auto stmt = TRY(prepare_with_ids(db, sql, ids, times));
    return stmt.run();
}

// Appends each reference not seen yet; `seen` keeps the test cheap for a
// folder of many thousand messages.
DbResult<void> collect_refs(Database& db, const std::string& sql,
                            const std::vector<std::int64_t>& ids, std::vector<std::string>& out,
                            std::unordered_set<std::string>& seen) {
    auto stmt = TRY(prepare_with_ids(db, sql, ids));
    while (TRY(stmt.step())) {
        std::string ref = TRY(stmt.text(0));
        if (!ref.empty() && seen.insert(ref).second)
            out.push_back(std::move(ref));
    }
    return {};
}

// Fills each "{}" of a template with the next argument, in order (g++ 12 has
// no std::format).
std::string fill(std::string_view pattern, std::initializer_list<std::string_view> args) {
    std::string out;
    auto arg = args.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' &&
            arg != args.end()) {
            out += *arg++;
            ++i;
        } else {
            out += pattern[i];
        }
    }
    return out;
}

} // namespace

StoreResult<FolderSubtree> collect_folder_subtree(Database& db, std::int64_t folder_id) {
    auto folder = TRY(get_folder(db, folder_id));
    if (!folder)
        return std::unexpected(StoreError::not_found("folder " + std::to_string(folder_id)));
    if (folder->is_protected)
        return std::unexpected(
            StoreError::config("默认文件夹（收件箱/草稿/已发送/已删除/垃圾）不可删除"));

    FolderSubtree tree;
    tree.account_id = folder->account_id;
    tree.folder_ids.push_back(folder->id);
    tree.remote_names.push_back(folder->remote_name);

    // Sets beside the lists: a server can list thousands of sub-folders, and
    // a search of the lists for each one found would grow with their square.
    std::unordered_set<std::int64_t> in_tree{folder->id};
    std::unordered_set<std::int64_t> named{folder->id};

    // Every parent link in one read, children in id order as a scan of the
    // table yields them; a query per folder found read the whole table each
    // time.
    struct Link {
        std::int64_t id, parent;
    };
    auto links = TRY(
        db.query_list("SELECT id, parent_id FROM folder WHERE parent_id IS NOT NULL ORDER BY id",
                      [](Statement& s) -> DbResult<Link> {
                          return Link{TRY(s.int64(0)), TRY(s.int64(1))};
                      }));
    std::unordered_map<std::int64_t, std::vector<std::int64_t>> children;
    for (const Link& link : links)
        children[link.parent].push_back(link.id);
    for (std::size_t i = 0; i < tree.folder_ids.size(); ++i) {
        auto found = children.find(tree.folder_ids[i]);
        if (found == children.end())
            continue;
        for (std::int64_t child : found->second)
            if (in_tree.insert(child).second)
                tree.folder_ids.push_back(child);
    }

    // A literal prefix test: LIKE or GLOB would give "%", "_", "*" and "\" in
    // a folder's name a meaning of their own. Text compares byte for byte,
    // so the names that begin with "<name>/" are exactly those from
    // "<name>/" up to, not including, "<name>0" ("0" follows "/"), a range
    // the index on (account, remote name) finds without a scan.
    for (std::size_t i = 0; i < tree.remote_names.size(); ++i) {
        struct Found {
            std::int64_t id;
            std::string remote_name;
        };
        auto found = TRY(db.query_list(
            "SELECT id, remote_name FROM folder WHERE account_id = ?1 AND remote_name >= ?2 AND "
            "remote_name < ?3 ORDER BY id",
            [](Statement& s) -> DbResult<Found> {
                return Found{TRY(s.int64(0)), TRY(s.text(1))};
            },
            tree.account_id, tree.remote_names[i] + "/", tree.remote_names[i] + "0"));
        for (Found& f : found) {
            if (!in_tree.insert(f.id).second) {
                // A sub-folder created under this one is met first through its
                // parent link, but it is a mailbox below this one on the
                // server too: deleting the parent there leaves it in place,
                // so it must be deleted by name as well, or the next
                // synchronisation brings it back.
                if (named.insert(f.id).second)
                    tree.remote_names.push_back(std::move(f.remote_name));
                continue;
            }
            named.insert(f.id);
            tree.folder_ids.push_back(f.id);
            tree.remote_names.push_back(std::move(f.remote_name));
        }
    }
    return tree;
}

StoreResult<bool> blob_ref_in_use(Database& db, std::string_view ref) {
    // Older rows name the same file behind the prefix "blobs/": both
    // spellings of a reference are one file.
    constexpr std::string_view kLegacyPrefix = "blobs/";
    std::string other = ref.starts_with(kLegacyPrefix)
                            ? std::string(ref.substr(kLegacyPrefix.size()))
                            : std::string(kLegacyPrefix) + std::string(ref);
    return TRY(db.query_int("SELECT EXISTS(SELECT 1 FROM message WHERE raw_ref IN (?1, ?2) OR "
                            "body_html_ref IN (?1, ?2)) "
                            "OR EXISTS(SELECT 1 FROM attachment WHERE blob_ref IN (?1, ?2)) "
                            "OR EXISTS(SELECT 1 FROM outbox WHERE mime_ref IN (?1, ?2)) "
                            "OR EXISTS(SELECT 1 FROM draft WHERE body_ref IN (?1, ?2))",
                            ref, other)) != 0;
}

StoreResult<bool> delete_blob_if_unused(Database& db, const BlobStore& blobs,
                                        std::string_view ref) {
    if (ref.empty() || TRY(blob_ref_in_use(db, ref)))
        return false;
    return blobs.delete_blob(ref);
}

StoreResult<std::vector<std::string>> delete_folders_cascade(Database& db,
                                                             const std::vector<std::int64_t>& ids) {
    if (ids.empty())
        return std::vector<std::string>{};

    std::string p;
    for (std::size_t i = 0; i < ids.size(); ++i)
        p += i ? ",?" : "?";
    const std::string c1 = fill("folder_id IN ({})", {p});
    const std::string c2 = fill("message_id IN (SELECT id FROM message WHERE {})", {c1});
    const std::string c3 =
        fill("folder_id IN ({}) OR message_id IN (SELECT id FROM message WHERE {})", {p, c1});

    auto tx = TRY(Transaction::begin(db, "BEGIN IMMEDIATE"));

    std::vector<std::string> refs;
    std::unordered_set<std::string> seen;
    TRY_VOID(
        collect_refs(db, fill("SELECT raw_ref FROM message WHERE {} AND raw_ref IS NOT NULL", {c1}),
                     ids, refs, seen));
    TRY_VOID(collect_refs(
        db, fill("SELECT body_html_ref FROM message WHERE {} AND body_html_ref IS NOT NULL", {c1}),
        ids, refs, seen));
    TRY_VOID(collect_refs(db,
                          fill("SELECT a.blob_ref FROM attachment a JOIN message m ON "
                               "a.message_id = m.id WHERE a.blob_ref != '' AND m.{}",
                               {c1}),
                          ids, refs, seen));

    // Threads that lose some messages here but keep others elsewhere.
    std::vector<std::int64_t> threads;
    {
        auto stmt = TRY(prepare_with_ids(
            db, fill("SELECT DISTINCT thread_id FROM message WHERE {}", {c1}), ids));
        while (TRY(stmt.step()))
            threads.push_back(TRY(stmt.int64(0)));
    }

    TRY_VOID(run_with_ids(db, fill("DELETE FROM sync_op WHERE {}", {c3}), ids, 2));
    TRY_VOID(run_with_ids(db, fill("DELETE FROM message_label WHERE {}", {c2}), ids));
    TRY_VOID(run_with_ids(db, fill("DELETE FROM attachment WHERE {}", {c2}), ids));
    TRY_VOID(run_with_ids(db, fill("DELETE FROM message WHERE {}", {c1}), ids));
    TRY(db.execute("DELETE FROM thread WHERE account_id = (SELECT account_id FROM folder WHERE "
                   "id = ?1 LIMIT 1) AND id NOT IN (SELECT DISTINCT thread_id FROM message "
                   "WHERE account_id = (SELECT account_id FROM folder WHERE id = ?1 LIMIT 1))",
                   ids.front()));
    TRY_VOID(
        run_with_ids(db, fill("UPDATE folder SET parent_id = NULL WHERE id IN ({})", {p}), ids));
    TRY_VOID(run_with_ids(
        db, fill("UPDATE folder SET parent_id = NULL WHERE parent_id IN ({})", {p}), ids));
    for (std::int64_t id : ids)
        TRY(db.execute("DELETE FROM folder WHERE id = ?1", id));
    // Their stored counters still count the deleted messages.
    for (std::int64_t thread : threads)
        TRY(refresh_thread_counters(db, thread));

    // Blob files are shared by content: a file that a row outside these
    // folders (another folder's copy, an outbox item, a draft) still names
    // must stay.
    std::vector<std::string> unused;
    for (std::string& ref : refs)
        if (!TRY(blob_ref_in_use(db, ref)))
            unused.push_back(std::move(ref));

    TRY_VOID(tx.commit());
    return unused;
}

} // namespace orvan::store
