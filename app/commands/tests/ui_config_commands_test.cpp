// "ui-config.json" through the page's two commands and the back end's own
// writers: what is read, what is kept, what is refused, and three writers
// at once losing nothing.

#include "api/ui_config.hpp"
#include "commands/dispatcher.hpp"
#include "commands/tests/call_and_wait.hpp"
#include "shell/recording_shell.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>

namespace orvan::commands {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using orvan::testing::put_file;
using orvan::testing::slurp_file;
using orvan::testing::TempDir;

// Each test gets its own folder and state. The folder is declared first because the state is built
// from its path, and it is therefore also destroyed last.
class UiConfigCommands : public ::testing::Test {
protected:
    ReplyOutcome call(const std::string& name, const api::ArgJson& args = api::ArgJson::object()) {
        return testing::call_and_wait(state, name, args);
    }
    ReplyOutcome set(std::string_view json) { return call("ui_config_set", {{"json", json}}); }
    // The reply is a JSON string that holds the document's text, so one parse only unwraps it. The
    // result is still unparsed text, which lets tests see damaged documents exactly as the page
    // would. With no file the text is "null".
    std::string get() {
        auto out = call("ui_config_get");
        EXPECT_TRUE(out.ok) << out.text;
        return api::ArgJson::parse(out.text).get<std::string>();
    }
    fs::path file() const { return data.path() / "ui-config.json"; }

    TempDir data{"orvan-ui-config"};
    AppState state{data.path(), std::make_shared<shell::RecordingShell>()};
};

TEST_F(UiConfigCommands, ThePageDocumentIsMergedAndTheBackEndsMembersKept) {
    EXPECT_EQ(get(), "null");
    // The back end's member is stored before the page's first save, so the merge below has
    // something of its own to keep.
    ASSERT_TRUE(api::set_cred_mode(data.path(), "portable"));
    EXPECT_EQ(slurp_file(file()), R"({"credMode":"portable"})");

    auto out = set(R"({"version":1,"threadPerPage":50,"sidebarWidth":200})");
    ASSERT_TRUE(out.ok) << out.text;
    EXPECT_EQ(out.text, "null");
    // Compact, members sorted by key.
    EXPECT_EQ(slurp_file(file()),
              R"({"credMode":"portable","sidebarWidth":200,"threadPerPage":50,"version":1})");
    // The page receives the stored text including the back end's credMode, not only the members it
    // sent itself.
    EXPECT_EQ(get(), slurp_file(file()));

    // The callback edits the object in place and names only windowState; the other members stay as
    // they were in the file.
    ASSERT_TRUE(api::update_ui_config(data.path(), [](api::UiConfigObject& o) {
        o["windowState"] = {
            {"w", 1200}, {"h", 800}, {"x", nullptr}, {"y", nullptr}, {"maximized", false}};
    }));
    // A save that does not name them keeps the back end's members.
    ASSERT_TRUE(set(R"({"threadPerPage":100,"helloUnlock":true})").ok);
    // sidebarWidth was not in the second save and is still 200, while threadPerPage went from 50
    // to 100. Members the page leaves out are kept even when they are its own, so a save cannot
    // delete a member by omitting it.
    const auto stored = api::UiConfigObject::parse(slurp_file(file()));
    EXPECT_EQ(stored["credMode"], "portable");
    EXPECT_EQ(stored["windowState"]["w"], 1200);
    EXPECT_EQ(stored["threadPerPage"], 100);
    EXPECT_EQ(stored["sidebarWidth"], 200);
    EXPECT_TRUE(api::hello_unlock_of(api::read_ui_config(data.path())));

    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // Only the owner may read or write the file, and no temporary file may remain beside it after
    // a save.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(data.path() / "ui-config.json.tmp"));
}

// A page records only the switch to the in-memory store and back; the
// portable mode belongs to the master-password commands. A refused save
// changes nothing, not even the page's other members.
TEST_F(UiConfigCommands, APageSwitchesOnlyBetweenTheDefaultModeAndTheInMemoryStore) {
    // Shared ending of the refusals about changing the mode; the table holds only the part that
    // differs from row to row.
    const std::string kPortableRefusal = "：便携主密码模式只由主密码命令进入或离开";
    // Each row is a transition from the mode in the file to the mode the page sends. With no file,
    // or an unknown mode such as "Portable", the starting point is dpapi. Leaving portable is
    // refused even when the page sends portable again, so a page that echoes the stored mode back
    // has its save refused. Values that are not a known mode string are refused with their JSON
    // text quoted in the message.
    struct {
        const char* stored; // the file's text; nullptr: no file
        const char* sent;   // the page's credMode, as JSON
        const char* error;  // nullptr: stored
    } const cases[] = {
        {nullptr, R"("ephemeral")", nullptr},
        {R"({"credMode":"dpapi"})", R"("ephemeral")", nullptr},
        {R"({"credMode":"ephemeral"})", R"("dpapi")", nullptr},
        {R"({"credMode":"dpapi"})", R"("dpapi")", nullptr},
        // Not a mode in the file: the default mode.
        {R"({"credMode":"Portable"})", R"("ephemeral")", nullptr},
        {R"({"credMode":"portable"})", R"("dpapi")",
         "凭据模式不能由界面设置从 portable 改为 dpapi"},
        {R"({"credMode":"portable"})", R"("ephemeral")",
         "凭据模式不能由界面设置从 portable 改为 ephemeral"},
        {R"({"credMode":"portable"})", R"("portable")",
         "凭据模式不能由界面设置从 portable 改为 portable"},
        {nullptr, R"("portable")", "凭据模式不能由界面设置从 dpapi 改为 portable"},
        {R"({"credMode":"ephemeral"})", R"("portable")",
         "凭据模式不能由界面设置从 ephemeral 改为 portable"},
        {R"({"credMode":"dpapi"})", R"("x")", "界面设置的 credMode 无效：\"x\""},
        {R"({"credMode":"dpapi"})", "null", "界面设置的 credMode 无效：null"},
        {R"({"credMode":"dpapi"})", R"(["ephemeral"])",
         "界面设置的 credMode 无效：[\"ephemeral\"]"},
    };
    for (const auto& c : cases) {
        const std::string label = std::string(c.stored ? c.stored : "(no file)") + " <- " + c.sent;
        // The file is rewritten or removed for every row, so no row depends on what the one before
        // it stored.
        if (c.stored)
            put_file(file(), c.stored);
        else
            fs::remove(file());
        // threadPerPage travels with the mode in every row: it must be stored when the mode is
        // accepted, and must not reach the file when the mode is refused.
        auto out = set(std::string(R"({"threadPerPage":50,"credMode":)") + c.sent + "}");
        if (!c.error) {
            ASSERT_TRUE(out.ok) << label << ": " << out.text;
            const auto stored = api::UiConfigObject::parse(slurp_file(file()));
            EXPECT_EQ(stored["credMode"], api::UiConfigObject::parse(c.sent)) << label;
            EXPECT_EQ(stored["threadPerPage"], 50) << label;
            continue;
        }
        EXPECT_FALSE(out.ok) << label;
        // Refused transitions begin with these words and carry the shared ending; messages about
        // an invalid value do not. For "x" the expected text is the table's text alone, for
        // portable to dpapi it is the table's text plus kPortableRefusal.
        const bool mode_refusal = std::string_view(c.error).starts_with("凭据模式");
        EXPECT_EQ(out.text, c.error + (mode_refusal ? kPortableRefusal : std::string())) << label;
        // A refusal leaves the file byte for byte as it was, and does not create one where none
        // existed.
        if (c.stored)
            EXPECT_EQ(slurp_file(file()), c.stored) << label;
        else
            EXPECT_FALSE(fs::exists(file())) << label;
    }
}

TEST_F(UiConfigCommands, WhatIsNotAnObjectIsRefusedAndTheFileKept) {
    ASSERT_TRUE(set(R"({"a":1})").ok);
    ASSERT_TRUE(api::set_cred_mode(data.path(), "portable"));
    const auto before = slurp_file(file());
    // Valid JSON of another type, cut-off JSON, empty text and an object with a byte that is not
    // UTF-8 all get the same answer, so the page cannot tell a wrong type from a syntax error.
    for (std::string_view text :
         {std::string_view("null"), std::string_view("[1]"), std::string_view("\"text\""),
          std::string_view("42"), std::string_view("{"), std::string_view(""),
          std::string_view("{\"a\":\"\xff\"}")}) {
        auto out = set(text);
        EXPECT_FALSE(out.ok) << text;
        EXPECT_EQ(out.text, "界面设置不是 JSON 对象") << text;
    }
    // The filler alone has the length of the limit and the object around it adds 8 bytes, so the
    // text is just over. It is valid JSON, and the size gets its own message.
    auto huge = set("{\"a\":\"" + std::string(api::kUiConfigMaxBytes, 'x') + "\"}");
    EXPECT_EQ(huge.text, "界面设置过大（超过 1 MiB）");
    EXPECT_EQ(slurp_file(file()), before);
}

TEST_F(UiConfigCommands, DamagedFilesAreReadAsDefaultsAndOnlyReadableOnesReplaced) {
    // Read whole but not an object: the page gets the text to judge, and the
    // next save starts from an empty object.
    put_file(file(), "{\"credMode\":");
    // The same damaged file is seen in two ways: the page gets the raw text, while the back end's
    // reader finds no mode in it.
    EXPECT_EQ(get(), "{\"credMode\":");
    EXPECT_EQ(api::read_cred_mode(data.path()), std::nullopt);
    ASSERT_TRUE(set(R"({"a":1})").ok);
    // Nothing of the damaged text is carried over; the saved file holds only the new member.
    EXPECT_EQ(slurp_file(file()), R"({"a":1})");

    // Unlike the cut-off document above, text with an invalid UTF-8 byte is not passed on, and the
    // page is told "null" as if there were no file.
    put_file(file(), "{\"a\":\"\xff\"}");
    EXPECT_EQ(get(), "null");

    // What cannot be read is never overwritten.
    put_file(file(), "{\"x\":\"" + std::string(10 << 20, 'x') + "\"}");
    EXPECT_EQ(get(), "null");
    // An oversized file is not treated as damaged and replaced: the save is refused with the
    // reason, because what the file holds is unknown.
    auto refused = set(R"({"a":2})");
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.text, "ui-config.json 无法读取，未覆盖：文件过大（超过 1 MiB）");
    // The untouched size is 10 MiB of filler plus the 8 bytes of the object around it.
    EXPECT_EQ(fs::file_size(file()), (10u << 20) + 8);
    // The back end's own writer follows the same rule as the page's save and reports failure
    // instead of overwriting.
    EXPECT_FALSE(api::set_cred_mode(data.path(), "dpapi"));

    fs::remove(file());
    // A folder under the file's name counts as unreadable too. It is empty, so the plain remove
    // further down is enough to clear it.
    fs::create_directory(file());
    EXPECT_EQ(get(), "null");
    EXPECT_EQ(set(R"({"a":3})").text, "ui-config.json 无法读取，未覆盖：不是普通文件");
    EXPECT_TRUE(fs::is_directory(file()));

    fs::remove(file());
    put_file(data.path() / "elsewhere.json", R"({"theirs":true})");
    // The link leads to a valid document, yet it is followed neither for reading nor for writing:
    // the page gets "null" and the target keeps its content.
    fs::create_symlink(data.path() / "elsewhere.json", file());
    EXPECT_EQ(get(), "null");
    EXPECT_EQ(set(R"({"a":4})").text, "ui-config.json 无法读取，未覆盖：是符号链接");
    EXPECT_EQ(slurp_file(data.path() / "elsewhere.json"), R"({"theirs":true})");

    // A link planted at the temporary name is replaced, never written through.
    fs::remove(file());
    // This time only the temporary name is a link, and the real file does not exist. The save has
    // to succeed without its text ending up in the link's target.
    fs::create_symlink(data.path() / "elsewhere.json", data.path() / "ui-config.json.tmp");
    ASSERT_TRUE(set(R"({"a":5})").ok);
    EXPECT_EQ(slurp_file(file()), R"({"a":5})");
    EXPECT_EQ(slurp_file(data.path() / "elsewhere.json"), R"({"theirs":true})");
    // symlink_status looks at the name itself. A plain exists() would follow a link and answer for
    // its target instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(data.path() / "ui-config.json.tmp")));
}

TEST_F(UiConfigCommands, TheFolderIsCreatedForTheFirstSave) {
    TempDir parent{"orvan-ui-config-parent"};
    // Two levels are missing, "new" and "data" below it, so the save has to create the parent as
    // well.
    AppState fresh{parent.path() / "new" / "data", std::make_shared<shell::RecordingShell>()};
    EXPECT_TRUE(testing::call_and_wait(fresh, "ui_config_set", {{"json", R"({"a":1})"}}).ok);
    EXPECT_EQ(slurp_file(parent.path() / "new" / "data" / "ui-config.json"), R"({"a":1})");
    struct stat st {};
    ASSERT_EQ(::stat((parent.path() / "new").c_str(), &st), 0);
    // The intermediate folder is checked, not just the last one: a created parent must also be
    // closed to other users.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// Near misses count as absent: other letter case, a leading space, an array around the value, the
// string "true" or the number 1 for a flag. When a key appears twice, the last value wins, so
// portable followed by dpapi reads as dpapi.
TEST(UiConfigReaders, OnlyExactValuesCount) {
    TempDir data{"orvan-ui-config"};
    const auto file = data.path() / "ui-config.json";
    struct {
        const char* text;
        std::optional<std::string> cred_mode;
        bool hello;
    } const cases[] = {
        {R"({"credMode":"portable","helloUnlock":true})", "portable", true},
        {R"({"credMode":"dpapi","helloUnlock":false})", "dpapi", false},
        {R"({"credMode":"ephemeral","helloUnlock":"true"})", "ephemeral", false},
        {R"({"credMode":"Portable","helloUnlock":1})", std::nullopt, false},
        {R"({"credMode":" portable","helloUnlock":null})", std::nullopt, false},
        {R"({"credMode":["portable"]})", std::nullopt, false},
        {R"({"credMode":"portable","credMode":"dpapi"})", "dpapi", false},
        {R"(["credMode","portable"])", std::nullopt, false},
        {"", std::nullopt, false},
    };
    for (const auto& c : cases) {
        put_file(file, c.text);
        // The file is read once and both readers work on that one document, so neither opens the
        // file itself. A document that is not an object, or is empty, gives no mode and false.
        const auto document = api::read_ui_config(data.path());
        EXPECT_EQ(api::cred_mode_of(document), c.cred_mode) << c.text;
        EXPECT_EQ(api::hello_unlock_of(document), c.hello) << c.text;
    }
}

// The page's saves, the credential mode and the window's geometry written
// at once from three threads, 1,000 writes in all: each writer's last value
// of each of its members must be in the file at the end.
TEST(UiConfigWriters, ThreeWritersAtOnceLoseNothing) {
    TempDir data{"orvan-ui-config"};
    // The page writes 334 times and the other two 333 times each, 1,000 in all.
    constexpr int kWrites = 334;
    constexpr int kMembers = 5;
    std::thread page([&] {
        for (int i = 0; i < kWrites; ++i) {
            // Each save names a single member, page0 to page4 in turn. The other four, and
            // everything from the other threads, survive only if reading, merging and writing
            // happen as one step.
            api::UiConfigObject doc = {{"page" + std::to_string(i % kMembers), i}};
            ASSERT_TRUE(api::store_page_ui_config(data.path(), doc.dump()));
        }
    });
    std::thread cred([&] {
        for (int i = 0; i < kWrites - 1; ++i)
            ASSERT_TRUE(api::set_cred_mode(data.path(), i % 2 ? "portable" : "dpapi"));
    });
    std::thread window([&] {
        for (int i = 0; i < kWrites - 1; ++i)
            ASSERT_TRUE(api::update_ui_config(data.path(), [&](api::UiConfigObject& o) {
                // One member is written every time and one in turn, both in a single update, so
                // the final check covers a value that is often replaced and values that are left
                // alone for a while.
                o["windowState"] = {{"w", i}};
                o["win" + std::to_string(i % kMembers)] = i;
            }));
    });
    // The file is read only after all three have finished; before that, the last values would not
    // be settled.
    page.join();
    cred.join();
    window.join();
    const auto stored = api::read_ui_config(data.path());
    ASSERT_EQ(stored.state, api::UiConfigDocument::State::Read);
    for (int m = 0; m < kMembers; ++m) {
        // The last i below the count whose remainder is m. For the page the highest i is 333: with
        // m = 0, 333 % 5 is 3, giving 330; with m = 4, 329 % 5 is 4, giving 329. The window's
        // highest i is 332, so m = 2 gives 332 itself.
        const int last_page = kWrites - 1 - ((kWrites - 1 - m) % kMembers);
        const int last_window = kWrites - 2 - ((kWrites - 2 - m) % kMembers);
        EXPECT_EQ(stored.object["page" + std::to_string(m)], last_page) << m;
        EXPECT_EQ(stored.object["win" + std::to_string(m)], last_window) << m;
    }
    // The credential thread's last i is 332, which is even, so the mode left in the file is dpapi.
    EXPECT_EQ(stored.object["credMode"], (kWrites - 2) % 2 ? "portable" : "dpapi");
    EXPECT_EQ(stored.object["windowState"]["w"], kWrites - 2);
    EXPECT_FALSE(fs::exists(data.path() / "ui-config.json.tmp"));
}

} // namespace
} // namespace orvan::commands
