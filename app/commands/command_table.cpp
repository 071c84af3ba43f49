/*
 * Fixes at compile time which commands exist and what each one needs before it runs. A row of
 * kCommands joins a name to its argument specs, its core check and its body; the static_asserts
 * test the rows, kTable is built from them and command_table() hands it out. A wrong name or row
 * count stops the build. A row and its body must also agree on keys and types, but none of these
 * checks compares the two, so change both together.
 */
#include "commands/command_table.hpp"

#include "commands/app_info_commands.hpp"
#include "commands/attachment_commands.hpp"
#include "commands/bodies.hpp"
#include "commands/connection_commands.hpp"
#include "commands/folder_commands.hpp"
#include "commands/image_commands.hpp"
#include "commands/import_commands.hpp"
#include "commands/message_commands.hpp"
#include "commands/move_commands.hpp"
#include "commands/outbox_commands.hpp"
#include "commands/rule_key_commands.hpp"
#include "commands/sync_commands.hpp"
#include "commands/ui_config_commands.hpp"
#include "commands/unlock_commands.hpp"
#include "commands/update_commands.hpp"
#include "commands/window_commands.hpp"

#include <algorithm>

namespace orvan::commands {

namespace {

using enum CoreCheck;
using T = ArgType;
namespace b = bodies;

// A body not built yet is null: the name then answers "not found". Giving a
// command its body: declare it in bodies.hpp, define it in the topic's file
// here, put it in its row below, and take the name out of the "still without
// a body" list of the table test.
constexpr AsyncBody kNoAsyncBody = nullptr;
constexpr SyncBody kNoSyncBody = nullptr;

// Each row gives the name, the arguments in the order they are read, the core check and the body.
// The order decides which error is answered: in add_account a bad "cfg" is reported before a bad
// "secret". Keys are string literals, so the views Args keeps of them stay valid. Under Required,
// bodies such as list_accounts dereference ctx.core untested, so do not relax that check without
// changing the body. InBody leaves the check to the body, as in proxy_config_set, which can then
// answer a bad port first.
constexpr std::array kCommands{
    // Core state, accounts, unlocking and proxy.
    async_command("add_account", {arg("cfg", T::AccountConfig), text("secret")}, Required,
                  b::add_account),
    async_command("list_accounts", {}, Required, b::list_accounts),
    async_command("delete_account", {integer("accountId"), boolean("purge")}, Required,
                  b::delete_account),
    async_command("test_connection", {arg("input", T::ConnTest)}, InBody, b::test_connection),
    async_command("update_account_secret", {integer("accountId"), text("newSecret")}, Required,
                  b::update_account_secret),
    async_command("unlock_app", {text("password"), boolean("remember")}, None, b::unlock_app),
    async_command("hello_unlock", {}, None, b::hello_unlock),
    async_command("hello_probe", {}, None, b::hello_probe),
    async_command("master_password_set", {text("newPassword")}, Required, b::master_password_set),
    async_command("master_password_change", {text("oldPassword"), text("newPassword")}, Required,
                  b::master_password_change),
    async_command("master_password_remove", {text("password")}, Required,
                  b::master_password_remove),
    async_command("master_password_mode", {}, Required, b::master_password_mode),
    async_command("proxy_config_get", {}, Required, b::proxy_config_get),
    async_command("proxy_config_set",
                  {text("mode"), text("kind"), text("host"), integer("port"), opt_text("username"),
                   opt_text("password")},
                  InBody, b::proxy_config_set),
    async_command("proxy_status", {}, Required, b::proxy_status),
    async_command("proxy_config_test", {}, Required, b::proxy_config_test),

    // Mailbox: folders, threads, messages, attachments and files.
    async_command("list_folders", {integer("accountId")}, Required, b::list_folders),
    async_command("folder_unread_counts", {integer("accountId")}, Required,
                  b::folder_unread_counts),
    async_command("folder_stats", {integer("accountId")}, Required, b::folder_stats),
    async_command("set_folder_mapping",
                  {integer("folderId"), opt_text("specialUse"), opt_text("displayName")}, Required,
                  b::set_folder_mapping),
    async_command("mark_folder_read", {integer("folderId")}, Required, b::mark_folder_read),
    async_command("mark_folder_unread", {integer("folderId")}, Required, b::mark_folder_unread),
    async_command("create_folder",
                  {integer("accountId"), opt_integer("parentFolderId"), text("displayName")},
                  Required, b::create_folder),
    async_command("rename_folder", {integer("folderId"), text("displayName")}, Required,
                  b::rename_folder),
    async_command("delete_folder", {integer("folderId")}, Required, b::delete_folder),
    // "withDeleted" with the trash folder: the trash view, with the threads
    // marked deleted in the other folders.
    async_command("list_threads",
                  {integer("accountId"), opt_integer("folderId"), integer("offset"),
                   integer("limit"), opt_arg("withDeleted", ArgType::Boolean)},
                  Required, b::list_threads),
    async_command(
        "list_threads_count",
        {integer("accountId"), opt_integer("folderId"), opt_arg("withDeleted", ArgType::Boolean)},
        Required, b::list_threads_count),
    async_command("search_threads",
                  {text("query"), opt_integer("accountId"), integer("offset"), integer("limit")},
                  Required, b::search_threads),
    async_command("search_threads_count", {text("query"), opt_integer("accountId")}, Required,
                  b::search_threads_count),
    async_command("list_messages", {integer("folderId"), integer("offset"), integer("limit")},
                  Required, b::list_messages),
    async_command("list_thread_messages",
                  {integer("threadId"), integer("offset"), integer("limit")}, Required,
                  b::list_thread_messages),
    async_command("get_message", {integer("messageId")}, Required, b::get_message),
    async_command("set_message_flags", {integer("messageId"), integer("flags")}, Required,
                  b::set_message_flags),
    async_command("move_message", {integer("messageId"), integer("targetFolderId")}, Required,
                  b::move_message),
    async_command("copy_message", {integer("messageId"), integer("targetFolderId")}, Required,
                  b::copy_message),
    async_command("get_attachment_bytes", {integer("messageId"), integer("attachmentId")}, Required,
                  b::get_attachment_bytes),
    async_command("download_attachment",
                  {integer("messageId"), integer("attachmentId"), text("savePath")}, Required,
                  b::download_attachment),
    async_command("refresh_attachments", {integer("messageId")}, Required, b::refresh_attachments),
    async_command("attachment_save_path", {text("filename")}, None, &b::attachment_save_path),
    async_command("directory_pick_path", {}, None, &b::directory_pick_path),
    async_command("pick_attachment_files", {}, None, &b::pick_attachment_files),
    async_command("pick_eml_files", {}, None, &b::pick_eml_files),
    async_command("import_emls", {integer("accountId"), arg("files", T::EmlFileList)}, InBody,
                  b::import_emls),
    // "accountId" (optional): the account whose message named the image, so
    // that purging the account removes it from the cache.
    async_command("fetch_remote_image", {text("url"), opt_integer("accountId")}, Required,
                  b::fetch_remote_image),

    // Sending, outbox, rules and OpenPGP keys.
    async_command("send_mail",
                  {arg("compose", T::Compose), opt_arg("attachments", T::AttachmentList)}, Required,
                  b::send_mail),
    async_command("schedule_send",
                  {arg("compose", T::Compose), integer("scheduledAt"),
                   opt_arg("attachments", T::AttachmentList)},
                  Required, b::schedule_send),
    async_command("save_draft", {arg("compose", T::Compose)}, Required, b::save_draft),
    async_command("process_outbox", {integer("accountId"), integer("maxItems")}, Required,
                  b::process_outbox),
    async_command("get_outbox_item", {integer("outboxId")}, Required, b::get_outbox_item),
    async_command("list_outbox", {integer("accountId"), integer("offset"), integer("limit")},
                  Required, b::list_outbox),
    async_command("list_outbox_count", {integer("accountId")}, Required, b::list_outbox_count),
    async_command("cancel_outbox_item", {integer("outboxId")}, Required, b::cancel_outbox_item),
    async_command("retry_outbox_item", {integer("outboxId")}, Required, b::retry_outbox_item),
    async_command("rules_list", {opt_integer("accountId")}, Required, &b::rules_list),
    async_command("rules_create", {arg("input", T::RuleInput)}, Required, &b::rules_create),
    async_command("rules_update", {integer("ruleId"), arg("input", T::RuleInput)}, Required,
                  &b::rules_update),
    async_command("rules_toggle", {integer("ruleId"), boolean("enabled")}, Required,
                  &b::rules_toggle),
    async_command("rules_delete", {integer("ruleId")}, Required, &b::rules_delete),
    async_command("pgp_list_keys", {}, Required, &b::pgp_list_keys),
    async_command("pgp_generate_keypair", {text("email"), text("displayName"), text("passphrase")},
                  Required, &b::pgp_generate_keypair),
    async_command("pgp_import_public_key", {text("email"), text("armored"), text("source")},
                  Required, &b::pgp_import_public_key),
    async_command("pgp_export_public_key", {text("email")}, Required, &b::pgp_export_public_key),
    async_command("pgp_delete_key", {text("email")}, Required, &b::pgp_delete_key),

    // Synchronisation, windows, settings, files, logs and updates.
    async_command("sync_account", {integer("accountId")}, Required, b::sync_account),
    // The fetch-progress window comes up before the core check.
    async_command("sync_all_sequential", {arg("accountIds", T::IntegerList)}, InBody,
                  b::sync_all_sequential),
    sync_command("cancel_sync_cmd", {integer("accountId")}, Required, &b::cancel_sync_cmd),
    async_command("app_info", {}, Required, b::app_info),
    async_command("ui_config_get", {}, None, b::ui_config_get),
    async_command("ui_config_set", {text("json")}, None, b::ui_config_set),
    async_command("main_window_ready", {}, None, b::main_window_ready),
    async_command("open_reader_window", {integer("messageId"), float64("width"), float64("height")},
                  None, b::open_reader_window),
    async_command("reader_emit", {text("event"), any_json("payload")}, None, b::reader_emit),
    sync_command("set_tray_language", {text("lang")}, None, &b::set_tray_language),
    sync_command("splash_ready", {}, None, &b::splash_ready),
    sync_command("boot_marker", {text("stage")}, None, &b::boot_marker),
    sync_command("hide_sync_window", {}, None, &b::hide_sync_window),
    sync_command("write_text_file", {text("path"), text("content")}, None, &b::write_text_file),
    sync_command("read_text_file", {text("path")}, None, &b::read_text_file),
    sync_command("resolve_unique_path", {text("dir"), text("filename")}, None,
                 &b::resolve_unique_path),
    sync_command("open_external", {text("url")}, None, &b::open_external),
    sync_command("write_error_log", {text("message")}, None, &b::write_error_log),
    async_command("check_update", {}, Updater, b::check_update),
    async_command("perform_update", {}, Updater, b::perform_update),
};

// Adding or removing a row fails here until the number is changed as well, so a row lost in an
// edit or a merge does not go unnoticed.
static_assert(kCommands.size() == 83);
// Compares with the table's own constant and not with a second number, so lowering kMaxCommands
// below the number of rows also stops the build.
static_assert(kCommands.size() <= CommandTable::kMaxCommands);

// Runs only in the compiler, which is possible because kCommands is constexpr. It tests length,
// letters and uniqueness, and gives up at the first bad name. The failed assertion does not say
// which name that was, so look at the rows changed last.
consteval bool names_are_valid() {
    for (std::size_t i = 0; i < kCommands.size(); ++i) {
        const auto name = kCommands[i].name;
        // Both bounds are inclusive, and names in the table sit on them: "app_info" has 8 bytes
        // and "master_password_change" has 22.
        if (name.size() < kMinCommandNameLength || name.size() > kMaxCommandNameLength)
            return false;
        // Digits, capitals and hyphens fail, so "sync-all" or "rulesList2" could not be a command.
        // A byte outside ASCII fails too, whether char is signed or not, as it lies below 'a' or
        // above 'z'.
        for (char c : name)
            if (!((c >= 'a' && c <= 'z') || c == '_'))
                return false;
        // Only later rows are compared, because earlier ones have already met this name in their
        // own turn; 83 rows take 82 + 81 + ... + 1 = 3403 comparisons. For the last row the loop
        // is empty. Whole names must match, so "list_threads" and "list_threads_count" can stand
        // side by side.
        for (std::size_t j = i + 1; j < kCommands.size(); ++j)
            if (kCommands[j].name == name)
                return false;
    }
    return true;
}
// The 8 and 22 in this message are plain text: when either length constant changes, edit them by
// hand.
static_assert(names_are_valid(), "command names are unique snake_case of 8 to 22 bytes");

// Reads the kind stored in each spec, so it counts what the row helpers really produced. count_if
// returns a signed number; it cannot be negative here, which makes the cast to std::size_t
// lossless.
consteval std::size_t count_kind(CommandKind kind) {
    return static_cast<std::size_t>(std::ranges::count_if(
        kCommands, [kind](const CommandSpec& spec) { return spec.kind == kind; }));
}
// The ten are cancel_sync_cmd and the nine rows from set_tray_language to write_error_log, which
// leaves 73 asynchronous ones. Turning a row from sync_command into async_command keeps the total
// at 83 and is caught only here. Such a change also needs a body that returns an awaitable in
// place of a plain CommandResult.
static_assert(count_kind(CommandKind::Sync) == 10);

// Being constexpr, the table is complete before any code runs, so even the initialiser of a static
// object in another source file may use it. CommandTable's constructor must stay usable in
// constant expressions for this to compile.
constexpr CommandTable kTable{kCommands};

} // namespace

// The way to the table from other source files, since kTable and kCommands are local to this one.
// The reference is to a static object: it stays valid for the life of the process, and each call
// returns the same table.
const CommandTable& command_table() {
    return kTable;
}

} // namespace orvan::commands
