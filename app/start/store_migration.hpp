#pragma once

// Moving the per-user store into a new (empty) portable folder beside the
// executable, so that a kill at any moment leaves one whole store that the
// next start opens:
//
//   1. the old folder is locked, as a running program on it holds it;
//   2. it is copied into a hidden sibling of the new folder, every file and
//      folder flushed to disk;
//   3. the copy is compared with the original, file by file;
//   4. a note naming the old folder is put into the copy, and the copy is
//      renamed over the new folder in one step;
//   5. the old folder is renamed aside in one step and removed;
//   6. the note goes.
//
// Killed before step 4, the new folder is still empty and the next start
// moves the store again from the start. Killed after it, the new folder is
// whole, and the next start finds the note and finishes steps 5 and 6.

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orvan::start {

inline constexpr std::string_view kNoteMigrated = "已迁移至便携目录";
inline constexpr std::string_view kNoteCleanupFailed = "旧目录清理失败（数据已安全复制）：";
inline constexpr std::string_view kSourceInUseText = "数据目录正被另一个 Orvan 进程使用";
// Inside the new folder from step 4 to step 6: the old folder's path.
inline constexpr const char* kMigrationNoteName = ".orvan-migration";

// The points a migration passes, for tests that stop the process there.
enum class MigrationStep {
    StagingCleared, // a copy left by an earlier, killed attempt is gone
    FileCopied,     // one more file is copied and flushed
    Copied,         // the whole copy is on disk
    Verified,       // the copy matches the original
    Committed,      // the copy is the new folder
    OldSetAside,    // the old folder is renamed aside
    OldRemoved,     // the old folder is gone
};

struct MigrationHooks {
    std::function<void(MigrationStep)> on_step;
};

struct MigrationError {
    // The old folder is locked by a running process.
    bool source_in_use = false;
    std::string text;
};

// What a finished migration tells the user.
struct MigrationDone {
    std::string note;
};

// Moves the store in `old_dir` into `new_dir`, which must be missing or an
// empty folder. On failure nothing of the copy is left and `old_dir` is as
// it was; the error texts are "旧数据目录不存在：", "目标已存在：",
// "复制失败：" and "迁移校验失败：" followed by the detail.
std::expected<MigrationDone, MigrationError> migrate_store(const std::filesystem::path& old_dir,
                                                           const std::filesystem::path& new_dir,
                                                           const MigrationHooks& hooks = {});

// Called when `new_dir` is about to be used: when it holds the note of a
// migration killed after step 4 and the note names `per_user_dir`, finishes
// removing that old folder. Answers the old folder and the note for the user
// when it did so.
struct ResumedMigration {
    std::filesystem::path from;
    std::string note;
};
std::optional<ResumedMigration>
finish_interrupted_migration(const std::filesystem::path& new_dir,
                             const std::optional<std::filesystem::path>& per_user_dir,
                             const MigrationHooks& hooks = {});

// Copies the regular files and folders below `src` into `dst` (created, 0700;
// files 0600), flushing every file and folder. Symbolic links and special
// files are not copied. The error is the first failure's text with its path.
std::expected<void, std::string> copy_dir_durably(const std::filesystem::path& src,
                                                  const std::filesystem::path& dst,
                                                  const MigrationHooks& hooks = {});

// Nothing, or the first difference between the two trees as
// copy_dir_durably would have made them.
std::expected<void, std::string> compare_trees(const std::filesystem::path& original,
                                               const std::filesystem::path& copy);

} // namespace orvan::start
