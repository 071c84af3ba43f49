/*
 * Checks the command table against facts written out by hand: the names it finds, each entry's
 * kind and core check, some argument lists, and which entries have no body. The tests share the
 * one table that command_table() returns and change nothing in it, so they can run in any order.
 * Adding, renaming or reclassifying a command means updating the expected counts and sets here as
 * well.
 */
#include "commands/command_table.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

namespace orvan::commands {
namespace {

// Compared in both directions: a listed command must be Sync in the table, and a command that is
// not listed must not be.
const std::set<std::string> kSyncCommands = {
    "cancel_sync_cmd",  "set_tray_language", "splash_ready",   "boot_marker",
    "hide_sync_window", "write_text_file",   "read_text_file", "resolve_unique_path",
    "open_external",    "write_error_log",
};

// The commands whose bodies are not built yet. When a body lands, its name
// leaves this list; a name appearing here by mistake fails the test.
const std::set<std::string> kWithoutBody = {};

TEST(CommandTable, EveryNameIsFoundAndNoOther) {
    const auto& table = command_table();
    ASSERT_EQ(table.commands().size(), 83u);
    std::map<std::size_t, int> by_length;
    for (const auto& spec : table.commands()) {
        // Comparing addresses rather than names also catches duplicates: find() gives one entry
        // for a name, so the second of two equal names would fail here.
        EXPECT_EQ(table.find(spec.name), &spec) << spec.name;
        ++by_length[spec.name.size()];
    }
    // Counts of names by length, for 8 to 22 bytes. They add up to 83, the size asserted above, so
    // a name of any other length would leave some group short. Index is length minus 8: the 14
    // stands at index 4, for names of 12 bytes.
    const int expected_groups[] = {1, 1, 3, 7, 14, 10, 7, 5, 4, 6, 6, 6, 7, 4, 2};
    for (std::size_t n = 8; n <= 22; ++n)
        EXPECT_EQ(by_length[n], expected_groups[n - 8]) << n;

    const char* not_commands[] = {
        "app_inf",                 // 7 bytes
        "master_password_remove1", // 23 bytes
        "List_threads",
        "LIST_THREADS",
        " list_threads",
        "list_threads ",
        "list-threads",
        "plugin:list_threads",
        "list_thread",
        "app_infx",
        "",
    };
    for (const char* name : not_commands)
        EXPECT_EQ(table.find(name), nullptr) << name;
    // The explicit length of 13 keeps the NUL after the 12 letters in the view, so a lookup that
    // stopped at the NUL would wrongly match.
    EXPECT_EQ(table.find(std::string_view("list_threads\0", 13)), nullptr);
    EXPECT_NE(table.find("app_info"), nullptr);
    EXPECT_NE(table.find("master_password_remove"), nullptr);
    EXPECT_NE(table.find("master_password_change"), nullptr);
}

TEST(CommandTable, KindsAndReadinessChecks) {
    const auto& table = command_table();
    for (const auto& spec : table.commands()) {
        const bool sync = kSyncCommands.contains(std::string(spec.name));
        EXPECT_EQ(spec.kind == CommandKind::Sync, sync) << spec.name;
    }
    const std::set<std::string> no_core = {
        "unlock_app",           "hello_unlock",        "hello_probe",
        "attachment_save_path", "directory_pick_path", "pick_attachment_files",
        "pick_eml_files",       "ui_config_get",       "ui_config_set",
        "main_window_ready",    "open_reader_window",  "reader_emit",
        "set_tray_language",    "splash_ready",        "boot_marker",
        "hide_sync_window",     "write_text_file",     "read_text_file",
        "resolve_unique_path",  "open_external",       "write_error_log"};
    const std::set<std::string> in_body = {"proxy_config_set", "test_connection", "import_emls",
                                           "sync_all_sequential"};
    const std::set<std::string> updater = {"check_update", "perform_update"};
    for (const auto& spec : table.commands()) {
        const std::string name(spec.name);
        // A command in none of the three sets is expected to be Required, so a new command that
        // works without the core has to be listed here.
        CoreCheck expected = no_core.contains(name)   ? CoreCheck::None
                             : in_body.contains(name) ? CoreCheck::InBody
                             : updater.contains(name) ? CoreCheck::Updater
                                                      : CoreCheck::Required;
        EXPECT_EQ(spec.core, expected) << name;
    }
}

TEST(CommandTable, ArgumentListsOfTheRecordCommands) {
    auto keys = [](std::string_view name) {
        std::string joined;
        // Joins the keys in table order, with "?" after an optional one and a space after each, so
        // one string comparison covers order, spelling and optionality.
        for (const auto& a : command_table().find(name)->args())
            joined += std::string(a.key) + (a.optional ? "? " : " ");
        return joined;
    };
    EXPECT_EQ(keys("list_threads"), "accountId folderId? offset limit withDeleted? ");
    EXPECT_EQ(keys("proxy_config_set"), "mode kind host port username? password? ");
    EXPECT_EQ(keys("schedule_send"), "compose scheduledAt attachments? ");
    EXPECT_EQ(keys("open_reader_window"), "messageId width height ");
    EXPECT_EQ(keys("rules_list"), "accountId? ");
    EXPECT_EQ(keys("list_accounts"), "");
    EXPECT_EQ(command_table().find("reader_emit")->args()[1].type, ArgType::Json);
}

TEST(CommandTable, NamesStillWithoutABody) {
    std::set<std::string> without;
    for (const auto& spec : command_table().commands())
        if (!spec.has_body())
            without.insert(std::string(spec.name));
    EXPECT_EQ(without, kWithoutBody);
}

} // namespace
} // namespace orvan::commands
