/*
 * Moves a store folder to a new place through a hidden copy that takes the final name by one
 * rename, and finishes the removal of the old folder if an earlier run was stopped after that
 * rename. Low-level helpers list, read, write and flush; copy_tree and compare_tree walk the
 * folders with them, and migrate_store runs the stages in order under the old folder's lock. The
 * note file is the only state carried from one run to the next: migrate_store writes it into the
 * copy, and finish_interrupted_migration reads it. Before the rename an error removes the copy;
 * after it, a failed removal only changes the text for the user.
 */
#include "start/store_migration.hpp"

#include "common/fs.hpp"
#include "common/text.hpp"
#include "start/instance_lock.hpp"
#include "start/path_text.hpp"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace orvan::start {

namespace fs = std::filesystem;

namespace {

// The size of the buffers that one copy or comparison shares through its whole recursion, so
// memory use does not grow with file size or folder depth.
constexpr std::size_t kCopyChunk = 1U << 20;
constexpr std::size_t kMaxNoteBytes = 4096;
constexpr const char* kStoreFileName = "orvan.db";

void step(const MigrationHooks& hooks, MigrationStep at) {
    if (hooks.on_step)
        hooks.on_step(at);
}

// With an empty `what` the text is the system's message for `err`. The default `errno` is read
// where the call stands, so call this straight after the failing function, or save the number
// first as migrate_store does after its rename.
std::string failure(std::string_view what, const fs::path& path, int err = errno) {
    std::string text(what.empty() ? std::string_view(std::strerror(err)) : what);
    return text + "（" + path_text(path) + "）";
}

// Flushes a folder's entries, so that a file created or renamed in it stays.
bool sync_dir(const fs::path& dir) {
    return !dir.empty() && sync_folder(dir).has_value();
}

struct Entry {
    std::string name;
    bool dir = false;
};

// Closing the listing also closes the descriptor it was made from.
struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

// The regular files and folders of `dir`, in listing order. Links and
// special files are passed over: a link may lead out of the store, and a
// FIFO would block the copy.
std::expected<std::vector<Entry>, std::string> list_entries(const fs::path& dir) {
    UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd)
        return std::unexpected(failure({}, dir));
    std::unique_ptr<DIR, DirCloser> listing(::fdopendir(fd.get()));
    if (!listing)
        return std::unexpected(failure({}, dir));
    // From here the listing owns the descriptor. Without the release it would be closed twice;
    // released before fdopendir succeeded, it would leak on failure.
    fd.release();
    std::vector<Entry> entries;
    for (;;) {
        // readdir returns null both at the end and on an error; only an errno that was zero
        // beforehand tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(listing.get());
        if (!entry) {
            if (errno != 0)
                return std::unexpected(failure({}, dir));
            break;
        }
        const std::string_view name = entry->d_name;
        if (name == "." || name == "..")
            continue;
        // Looked up relative to the open folder and without following links, so a link shows as a
        // link and fails both type tests below.
        struct stat st {};
        if (::fstatat(::dirfd(listing.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return std::unexpected(failure({}, dir / name));
        if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode))
            entries.push_back({std::string(name), S_ISDIR(st.st_mode)});
    }
    return entries;
}

// Opens a regular file for reading, never through a link.
std::expected<UniqueFd, std::string> open_regular(const fs::path& path) {
    // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the type check
    // on the open descriptor then refuses it. O_NOFOLLOW covers only the last part of the path, so
    // links in parent folders are still followed.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd)
        return std::unexpected(failure({}, path));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return std::unexpected(failure({}, path));
    if (!S_ISREG(st.st_mode))
        return std::unexpected(failure("不是普通文件", path));
    return fd;
}

// Reads up to `size` bytes; fewer only at the end of the file.
std::expected<std::size_t, std::string> read_full(int fd, char* buffer, std::size_t size,
                                                  const fs::path& path) {
    // One read may return less than was asked. Going on until the buffer is full lets
    // compare_files set equal stretches of two files side by side, and makes a result of 0 mean
    // the end of the file.
    std::size_t done = 0;
    while (done < size) {
        const auto n = ::read(fd, buffer + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(failure({}, path));
        }
        if (n == 0)
            break;
        done += static_cast<std::size_t>(n);
    }
    return done;
}

// Goes on after a partial write from the first byte not yet taken, and repeats a call that a
// signal interrupted.
std::expected<void, std::string> write_full(int fd, const char* data, std::size_t size,
                                            const fs::path& path) {
    std::size_t done = 0;
    while (done < size) {
        const auto n = ::write(fd, data + done, size - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(failure({}, path));
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<void, std::string> copy_file_durably(const fs::path& src, const fs::path& dst,
                                                   std::vector<char>& buffer) {
    auto in = open_regular(src);
    if (!in)
        return std::unexpected(std::move(in.error()));
    // O_EXCL makes an existing name an error, so the copy never writes into a file it did not
    // create.
    UniqueFd out(::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out)
        return std::unexpected(failure({}, dst));
    // A file of 2.5 MiB is copied as 1 MiB, 1 MiB and 0.5 MiB; the fourth read gives 0 and ends
    // the loop. An empty file ends it at once and still leaves an empty copy.
    for (;;) {
        auto n = read_full(in->get(), buffer.data(), buffer.size(), src);
        if (!n)
            return std::unexpected(std::move(n.error()));
        if (*n == 0)
            break;
        if (auto written = write_full(out.get(), buffer.data(), *n, dst); !written)
            return written;
    }
    // The data is flushed before the descriptor is closed, and a failing close counts as a failed
    // copy too.
    if (::fsync(out.get()) != 0 || !out.close())
        return std::unexpected(failure({}, dst));
    return {};
}

// `dst` must not exist yet, because mkdir refuses a name that is taken. The first error ends the
// walk and leaves the partial copy in place; migrate_store's give_up removes it.
std::expected<void, std::string> copy_tree(const fs::path& src, const fs::path& dst,
                                           const MigrationHooks& hooks, std::vector<char>& buffer) {
    if (::mkdir(dst.c_str(), 0700) != 0)
        return std::unexpected(failure({}, dst));
    auto entries = list_entries(src);
    if (!entries)
        return std::unexpected(std::move(entries.error()));
    for (const auto& entry : *entries) {
        const auto from = src / entry.name;
        const auto to = dst / entry.name;
        auto copied =
            entry.dir ? copy_tree(from, to, hooks, buffer) : copy_file_durably(from, to, buffer);
        if (!copied)
            return copied;
        // Files in subfolders were already reported by the recursive call, so a folder adds no
        // step of its own.
        if (!entry.dir)
            step(hooks, MigrationStep::FileCopied);
    }
    // Flushed after the loop, when all names in the folder exist; the subfolders have flushed
    // theirs by then.
    if (!sync_dir(dst))
        return std::unexpected(failure({}, dst));
    return {};
}

std::expected<void, std::string> compare_files(const fs::path& a, const fs::path& b,
                                               std::vector<char>& left, std::vector<char>& right) {
    auto fa = open_regular(a);
    if (!fa)
        return std::unexpected(std::move(fa.error()));
    auto fb = open_regular(b);
    if (!fb)
        return std::unexpected(std::move(fb.error()));
    for (;;) {
        auto na = read_full(fa->get(), left.data(), left.size(), a);
        if (!na)
            return std::unexpected(std::move(na.error()));
        auto nb = read_full(fb->get(), right.data(), right.size(), b);
        if (!nb)
            return std::unexpected(std::move(nb.error()));
        // The lengths are compared first, so memcmp sees only bytes that both reads filled. With
        // files of 1.5 MiB and 1 MiB that begin alike, the first round matches and the second
        // finds 524288 against 0 bytes.
        if (*na != *nb || std::memcmp(left.data(), right.data(), *na) != 0)
            return std::unexpected(failure("副本与原文件不同", b));
        if (*na == 0)
            return {};
    }
}

std::expected<void, std::string> compare_tree(const fs::path& original, const fs::path& copy,
                                              std::vector<char>& left, std::vector<char>& right) {
    auto wanted = list_entries(original);
    if (!wanted)
        return std::unexpected(std::move(wanted.error()));
    auto present = list_entries(copy);
    if (!present)
        return std::unexpected(std::move(present.error()));
    // Names are unique within a folder, so equal counts plus a match for each wanted name prove
    // that the copy has no extra entry. An entry of the wrong kind fails when it is opened as the
    // other kind.
    if (present->size() != wanted->size())
        return std::unexpected(failure("副本的条目数与原目录不同", copy));
    for (const auto& entry : *wanted) {
        const auto a = original / entry.name;
        const auto b = copy / entry.name;
        auto same = entry.dir ? compare_tree(a, b, left, right) : compare_files(a, b, left, right);
        if (!same)
            return same;
    }
    return {};
}

bool is_empty_dir(const fs::path& dir) {
    std::error_code ec;
    return fs::is_empty(dir, ec) && !ec;
}

// The hidden sibling the copy is built in before it becomes `new_dir`.
fs::path staging_dir(const fs::path& new_dir) {
    // "/x/data" gives "/x/.data.migrating". Being in the same parent folder lets the final rename
    // put the copy in place without copying again.
    return new_dir.parent_path() / concat({".", new_dir.filename().native(), ".migrating"});
}

// The hidden sibling the old folder is renamed to before it is removed, so
// that a removal cut short never leaves a half store under the old name.
fs::path set_aside_dir(const fs::path& old_dir) {
    return old_dir.parent_path() / concat({".", old_dir.filename().native(), ".migrated"});
}

// A folder that does not exist counts as removed, so callers need not check for it first.
std::expected<void, std::string> remove_tree(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec)
        return std::unexpected(ec.message() + "（" + path_text(dir) + "）");
    return {};
}

// Steps 5 of the migration: the old folder renamed aside, then removed. The
// error is the text for the user's note.
std::expected<void, std::string> remove_old(const fs::path& old_dir, const MigrationHooks& hooks) {
    // A folder left here by an earlier run would make the rename fail, as a folder cannot replace
    // one that has entries. The result of clearing it is ignored because the rename then reports
    // the problem.
    const auto aside = set_aside_dir(old_dir);
    (void)remove_tree(aside);
    if (::rename(old_dir.c_str(), aside.c_str()) != 0)
        return std::unexpected(failure({}, old_dir));
    sync_dir(old_dir.parent_path());
    step(hooks, MigrationStep::OldSetAside);
    if (auto removed = remove_tree(aside); !removed)
        return removed;
    sync_dir(old_dir.parent_path());
    step(hooks, MigrationStep::OldRemoved);
    return {};
}

// The note holds the raw bytes of the path, with no line end, since read_note takes the whole
// content as the path. File and folder are both flushed before the copy gets its final name.
std::expected<void, std::string> write_note(const fs::path& dir, const fs::path& old_dir) {
    const auto file = dir / kMigrationNoteName;
    UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd)
        return std::unexpected(failure({}, file));
    const auto& text = old_dir.native();
    if (auto written = write_full(fd.get(), text.data(), text.size(), file); !written)
        return written;
    if (::fsync(fd.get()) != 0 || !fd.close())
        return std::unexpected(failure({}, file));
    if (!sync_dir(dir))
        return std::unexpected(failure({}, dir));
    return {};
}

std::optional<fs::path> read_note(const fs::path& dir) {
    auto fd = open_regular(dir / kMigrationNoteName);
    if (!fd)
        return std::nullopt;
    // One byte more than the limit is asked for, so that a note that is too long can be told from
    // one that just fits: 4096 bytes are accepted, 4097 are refused.
    std::string text(kMaxNoteBytes + 1, '\0');
    auto n = read_full(fd->get(), text.data(), text.size(), dir);
    if (!n || *n == 0 || *n > kMaxNoteBytes)
        return std::nullopt;
    text.resize(*n);
    return fs::path(text);
}

// Errors are not reported. A note that stays is found by the next start, which goes through the
// clean-up again.
void drop_note(const fs::path& dir) {
    ::unlink((dir / kMigrationNoteName).c_str());
    sync_dir(dir);
}

// For every failure except a busy old folder, which migrate_store builds itself with
// `source_in_use` set.
MigrationError failed(std::string_view prefix, std::string detail) {
    return {false, std::string(prefix) + detail};
}

} // namespace

std::expected<void, std::string> copy_dir_durably(const fs::path& src, const fs::path& dst,
                                                  const MigrationHooks& hooks) {
    std::vector<char> buffer(kCopyChunk);
    if (auto copied = copy_tree(src, dst, hooks, buffer); !copied)
        return copied;
    // The new folder's own name is an entry of its parent, which copy_tree does not flush.
    if (!sync_dir(dst.parent_path()))
        return std::unexpected(failure({}, dst.parent_path()));
    return {};
}

std::expected<void, std::string> compare_trees(const fs::path& original, const fs::path& copy) {
    std::vector<char> left(kCopyChunk), right(kCopyChunk);
    return compare_tree(original, copy, left, right);
}

std::expected<MigrationDone, MigrationError>
migrate_store(const fs::path& old_arg, const fs::path& new_dir, const MigrationHooks& hooks) {
    std::error_code ec;
    // Made absolute because this path goes into the note, and a later start may run from another
    // working directory.
    const fs::path old_dir = fs::absolute(old_arg, ec).lexically_normal();
    struct stat st {};
    if (ec || ::stat(old_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::unexpected(failed("旧数据目录不存在：", path_text(old_arg)));
    // lstat does not follow links, so a link is refused here even if it leads to an empty folder.
    if (::lstat(new_dir.c_str(), &st) == 0 && !(S_ISDIR(st.st_mode) && is_empty_dir(new_dir)))
        return std::unexpected(failed("目标已存在：", path_text(new_dir)));

    // A program running on the old store keeps it; this start then must not
    // copy a store that is being written.
    auto lock = InstanceLock::acquire(old_dir);
    // The lock is held until this function returns, so it also covers the removal of the old
    // folder. It is taken before the staging folder is cleared, so a second start moving the same
    // store stops here and leaves the first one's copy alone.
    if (!lock) {
        if (lock.error().kind == InstanceLockError::Kind::Busy)
            return std::unexpected(MigrationError{true, std::string(kSourceInUseText)});
        return std::unexpected(
            failed("复制失败：", "无法锁定旧数据目录（" + lock.error().detail + "）"));
    }

    const auto staging = staging_dir(new_dir);
    if (auto cleared = remove_tree(staging); !cleared)
        return std::unexpected(failed("复制失败：", cleared.error()));
    step(hooks, MigrationStep::StagingCleared);
    auto give_up = [&](std::string_view prefix, std::string detail) {
        (void)remove_tree(staging);
        return std::unexpected(failed(prefix, std::move(detail)));
    };

    if (auto copied = copy_dir_durably(old_dir, staging, hooks); !copied)
        return give_up("复制失败：", copied.error());
    step(hooks, MigrationStep::Copied);

    const auto store = staging / kStoreFileName;
    // The comparison below cannot catch this: a missing or zero-byte orvan.db in the old folder
    // matches its equally useless copy.
    if (::lstat(store.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0)
        return give_up("迁移校验失败：", "orvan.db 未到位");
    if (auto same = compare_trees(old_dir, staging); !same)
        return give_up("迁移校验失败：", same.error());
    step(hooks, MigrationStep::Verified);

    // Written only after the comparison, which would otherwise count the note as an extra entry.
    // Being inside the copy, it appears under the final name together with the store.
    if (auto noted = write_note(staging, old_dir); !noted)
        return give_up("复制失败：", noted.error());
    // Replaces the empty folder, or takes the free name, in one step.
    if (::rename(staging.c_str(), new_dir.c_str()) != 0) {
        // Saved first, because removing the staging folder may change errno. The three codes below
        // mean that `new_dir` was filled or became something other than a folder after the check
        // at the top.
        const int err = errno;
        if (err == EEXIST || err == ENOTEMPTY || err == ENOTDIR)
            return give_up("目标已存在：", path_text(new_dir));
        return give_up("复制失败：", failure({}, new_dir, err));
    }
    sync_dir(new_dir.parent_path());
    step(hooks, MigrationStep::Committed);

    // The new folder is now the store, so nothing from here on is returned as an error; a failed
    // removal goes into the user's note.
    auto removed = remove_old(old_dir, hooks);
    // Dropped even when the removal failed, so later starts do not try it again.
    drop_note(new_dir);
    if (!removed)
        return MigrationDone{std::string(kNoteCleanupFailed) + removed.error()};
    return MigrationDone{std::string(kNoteMigrated)};
}

std::optional<ResumedMigration>
finish_interrupted_migration(const fs::path& new_dir, const std::optional<fs::path>& per_user_dir,
                             const MigrationHooks& hooks) {
    auto recorded = read_note(new_dir);
    if (!recorded)
        return std::nullopt;
    std::error_code ec;
    // Both sides are normalised, so "/home/u/./Orvan" matches "/home/u/Orvan". Without a per-user
    // folder nothing matches, and the old folder is not touched.
    const bool same_source = per_user_dir && fs::absolute(*per_user_dir, ec).lexically_normal() ==
                                                 recorded->lexically_normal();
    if (!same_source) {
        // Another per-user folder than the one moved: nothing here to finish.
        drop_note(new_dir);
        return std::nullopt;
    }
    const auto& old_dir = *recorded;
    std::expected<void, std::string> removed;
    struct stat st {};
    // Still under its old name, so the earlier run stopped between the two renames. It is locked
    // again, since that run's lock ended with its process.
    if (::lstat(old_dir.c_str(), &st) == 0) {
        auto lock = InstanceLock::acquire(old_dir);
        if (!lock) {
            // Something runs on the old folder again: leave it, and the note,
            // for a later start.
            return std::nullopt;
        }
        removed = remove_old(old_dir, hooks);
    } else {
        // The old name is gone: the earlier run stopped while removing the renamed folder, or just
        // before dropping the note. In the second case there is nothing to remove, and this
        // succeeds.
        removed = remove_tree(set_aside_dir(old_dir));
    }
    drop_note(new_dir);
    if (!removed)
        return ResumedMigration{old_dir, std::string(kNoteCleanupFailed) + removed.error()};
    return ResumedMigration{old_dir, std::string(kNoteMigrated)};
}

} // namespace orvan::start
