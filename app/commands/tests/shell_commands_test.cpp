/*
 * Checks the shell-facing commands through dispatch(), comparing each reply with what a recording
 * shell saw and what is on disk. The event tests come first and need no AppState: they turn
 * payloads into JSON and send them through recording and headless shells. The fixture then joins
 * an AppState to two temporary folders, one for its own data and one for user files. File commands
 * work on paths granted beforehand through state.path_grants(), so those tests grant first and
 * call afterwards. The last tests call the log functions directly.
 */
#include "commands/dispatcher.hpp"
#include "commands/events.hpp"
#include "commands/logs.hpp"
#include "commands/tests/call_and_wait.hpp"
#include "shell/headless_shell.hpp"
#include "shell/recording_shell.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <unistd.h>

namespace orvan::commands {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using shell::RecordingShell;

// A private folder per test, removed afterwards.
class TempDir {
public:
    TempDir() {
        // mkdtemp writes the generated suffix over the XXXXXX in place, so it needs a modifiable,
        // null-terminated buffer, which templ.data() gives. The unique suffix keeps tests that run
        // at the same time out of each other's files.
        std::string templ = (fs::temp_directory_path() / "orvan-shell-XXXXXX").string();
        path_ = ::mkdtemp(templ.data());
    }
    ~TempDir() {
        // The error code overload keeps a failed removal from throwing; an exception leaving a
        // destructor would end the whole test process.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Returns the bytes unchanged, so byte-order marks and line ends can be compared exactly. A file
// that cannot be opened also gives an empty string, so an empty result alone does not prove that
// the file exists.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces whatever the file held. The stream is a temporary and closes at the end of the
// statement, so a command on the next line sees the full content. The parent folder must already
// exist, because ofstream does not create it.
void put(const fs::path& path, std::string_view data) {
    std::ofstream(path, std::ios::binary) << data;
}

// ---------------------------------------------------------------- events

TEST(Events, PayloadsAreWrittenWithTheirKeysInOrder) {
    EXPECT_EQ(to_event_json(SyncAllStatePayload{7, "a@b.c", 0, 2, "running", 0, ""}),
              R"({"accountId":7,"email":"a@b.c","index":0,"total":2,"state":"running",)"
              R"("pulledNew":0,"detail":""})");
    EXPECT_EQ(to_event_json(SyncAllStatePayload{0, "", 2, 2, "all_done", 0,
                                                "2 个账号收取失败：a：x；账号 9：y"}),
              R"({"accountId":0,"email":"","index":2,"total":2,"state":"all_done",)"
              R"("pulledNew":0,"detail":"2 个账号收取失败：a：x；账号 9：y"})");
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // JSON has no NaN or infinity, so those are written as null, just like a missing percent. A
    // whole number keeps its fraction: 95 becomes 95.0, not 95.
    struct {
        std::optional<double> percent;
        const char* written;
    } const percents[] = {{95.0, "95.0"}, {0.0, "0.0"},  {12.5, "12.5"}, {std::nullopt, "null"},
                          {nan, "null"},  {inf, "null"}, {-inf, "null"}};
    for (const auto& c : percents)
        EXPECT_EQ(to_event_json(UpdateProgressPayload{"download", c.percent, "下载中"}),
                  std::string(R"({"phase":"download","percent":)") + c.written +
                      R"(,"message":"下载中"})");
    EXPECT_EQ(to_event_json(UpdateResultPayload{false, "verify", "签名无效", true}),
              R"({"ok":false,"phase":"verify","message":"签名无效","manualFallback":true})");
    // Text from a server may carry anything: escaped, repaired, never dropped.
    EXPECT_EQ(json_string("a\"\n\x01\xff"), R"("a\"\n\u0001�")");
}

TEST(Events, EmittersSendTheirNamesAndSkipInvalidNames) {
    RecordingShell shell;
    emit_sync_all_state(shell, {1, "", 0, 1, "running", 0, ""});
    emit_update_progress(shell, {"check", std::nullopt, ""});
    emit_update_result(shell, {true, "done", "ok", false});
    emit_boot_stage(shell, "db_opened");
    emit_sync_event(shell, {3, "FolderSynced", "INBOX", ""});
    emit_sync_event(shell, {3, "Completed", std::nullopt, "12"});
    const auto events = shell.events();
    ASSERT_EQ(events.size(), 6u);
    EXPECT_EQ(events[0].name, "sync-all-state");
    EXPECT_EQ(events[1].name, "update-progress");
    EXPECT_EQ(events[1].json, R"({"phase":"check","percent":null,"message":""})");
    EXPECT_EQ(events[2].name, "update-result");
    // The payload of this event is a bare JSON string, so its quotes are part of the expected
    // text. The nullopt is the window label: this event names no window.
    EXPECT_EQ(events[3], (RecordingShell::Event{"boot-stage", R"("db_opened")", std::nullopt}));
    EXPECT_EQ(events[4].json,
              R"({"accountId":3,"kind":"FolderSynced","folder":"INBOX","detail":""})");
    EXPECT_EQ(events[5].json, R"({"accountId":3,"kind":"Completed","folder":null,"detail":"12"})");

    // Letters outside ASCII are accepted along with digits and the marks - / : and _. Spaces,
    // dots, line breaks and the empty name are refused. Bytes that are not valid UTF-8 also fail,
    // even after a good letter, as the stray \x80 behind é shows.
    for (const char* name :
         {"sync-event", "reader-win-load", "tray-compose-new", "a/b:c_d", "收取", "x1"})
        EXPECT_TRUE(valid_event_name(name)) << name;
    for (const char* name : {"", "a b", "a.b", "a\nb", "a\xff", "事件!", "é\x80"})
        EXPECT_FALSE(valid_event_name(name)) << name;
    // A refused name has to show up twice: in the false result and in a shell that received
    // nothing. The valid call afterwards proves that the same shell does record, and that the
    // label is passed along.
    RecordingShell quiet;
    EXPECT_FALSE(emit_event(quiet, "bad name", "null"));
    EXPECT_TRUE(quiet.events().empty());
    ASSERT_TRUE(emit_event(quiet, kReaderWinLoad, "42", kReaderWindowLabel));
    EXPECT_EQ(quiet.events()[0].label, "reader-win");
}

TEST(Events, SinkDeliversEngineEventsInOrderFromAnyThread) {
    auto shell = std::make_shared<RecordingShell>();
    SyncEventSink sink(shell);
    std::thread engine([&] {
        // Handed over one at a time and in batches of several.
        for (int i = 0; i < 200;) {
            std::vector<sync::SyncEventPayload> batch;
            for (int n = 0; n < 1 + i % 7 && i < 200; ++n, ++i)
                batch.push_back({5, "MessageFetched", "INBOX", std::to_string(i)});
            sink(batch);
        }
    });
    // The events are read straight after the join, so the sink must have delivered a batch by the
    // time its call returns. Each detail carries its index, which makes a lost, doubled or
    // reordered event visible.
    engine.join();
    const auto events = shell->events();
    ASSERT_EQ(events.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(events[static_cast<std::size_t>(i)].json,
                  R"({"accountId":5,"kind":"MessageFetched","folder":"INBOX","detail":")" +
                      std::to_string(i) + "\"}");
}

TEST(Events, HeadlessShellPrintsOneJsonLinePerEventAndCancelsDialogs) {
    std::FILE* out = std::tmpfile();
    ASSERT_NE(out, nullptr);
    shell::HeadlessShell headless(out);
    emit_boot_stage(headless, "migration_done");
    ASSERT_TRUE(emit_event(headless, kReaderWinLoad, "9", kReaderWindowLabel));
    // A stream opened for update needs a reposition between writing and reading. The rewind also
    // flushes what the shell has printed so far.
    std::rewind(out);
    char buffer[256] = {};
    const auto n = std::fread(buffer, 1, sizeof buffer - 1, out);
    // The shell was built on this stream, so nothing that prints may be sent through headless from
    // here on. The dialog and window calls at the end of the test produce no lines.
    std::fclose(out);
    EXPECT_EQ(std::string(buffer, n),
              "{\"event\":\"boot-stage\",\"payload\":\"migration_done\"}\n"
              "{\"event\":\"reader-win-load\",\"window\":\"reader-win\",\"payload\":9}\n");

    // Payloads emitted together print the lines emitting them one by one
    // prints, in their order; none prints nothing.
    const std::vector<sync::SyncEventPayload> payloads = {
        {2, "MessageFetched", "收件箱", "新邮件落库 #1"},
        {2, "MessageFetched", std::nullopt, "a\"b\\c\n"},
        {2, "Completed", "INBOX", ""},
    };
    // Runs emit against a fresh headless shell and returns the text it printed, so two ways of
    // emitting can be compared byte for byte. Output past 4096 bytes would be cut off; larger
    // payloads need a larger buffer.
    const auto printed = [](const auto& emit) {
        std::FILE* file = std::tmpfile();
        shell::HeadlessShell shell(file);
        emit(shell);
        std::rewind(file);
        std::string text(4096, '\0');
        text.resize(std::fread(text.data(), 1, text.size(), file));
        std::fclose(file);
        return text;
    };
    const std::string one_by_one = printed([&](shell::Shell& shell) {
        for (const auto& payload : payloads)
            emit_sync_event(shell, payload);
    });
    EXPECT_EQ(std::count(one_by_one.begin(), one_by_one.end(), '\n'), 3);
    EXPECT_EQ(printed([&](shell::Shell& shell) { emit_sync_events(shell, payloads); }), one_by_one);
    EXPECT_EQ(printed([&](shell::Shell& shell) { emit_sync_events(shell, {}); }), "");
    // A cancelled dialog is a success with an empty selection, not an error, so callers must test
    // for both.
    auto chosen = headless.run_dialog({});
    ASSERT_TRUE(chosen);
    EXPECT_TRUE(chosen->empty());
    EXPECT_FALSE(headless.set_window_visible("main", true));
}

// ----------------------------------------------------- synchronous commands

class ShellCommandsTest : public ::testing::Test {
protected:
    // Sends one command as the window "main" and returns its answer. A command that has not
    // answered when dispatch returns yields a failed outcome with a marker text, so the test fails
    // at once instead of blocking in get(). Commands that may answer later go through
    // call_and_wait instead.
    ReplyOutcome call(const std::string& name, const api::ArgJson& args) {
        auto reply = std::make_unique<FutureReply>();
        // The future has to be taken before the reply is moved into the Call, because the pointer
        // is empty afterwards.
        auto outcome = reply->outcome();
        dispatch(state, Call{name, args, "main", std::move(reply)});
        // Synchronous: answered before dispatch returned.
        if (outcome.wait_for(0s) != std::future_status::ready)
            return {false, "<not answered inline>"};
        return outcome.get();
    }

    // The order of these members matters. state is built last, from data and shell, and destroyed
    // first, so it is gone before the folders it works in are removed.
    TempDir data;
    TempDir files;
    std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
    AppState state{data.path(), shell};
};

TEST_F(ShellCommandsTest, TrayLanguageMapsExactlyAndRebuildsTheMenu) {
    // Matching is exact and case-sensitive. Both spellings of TW and HK map to zh-TW, while
    // anything unknown falls back to zh: "EN" and "zh-tw" differ from a known code only in case
    // and still end up as zh.
    struct {
        const char* lang;
        const char* stored;
    } const cases[] = {{"en", "en"},       {"zh-TW", "zh-TW"}, {"zh_TW", "zh-TW"},
                       {"zh-HK", "zh-TW"}, {"zh_HK", "zh-TW"}, {"EN", "zh"},
                       {"en-US", "zh"},    {"English", "zh"},  {"zh-tw", "zh"},
                       {"", "zh"},         {"zh", "zh"}};
    EXPECT_EQ(state.tray_language(), "zh");
    for (const auto& c : cases) {
        auto out = call("set_tray_language", {{"lang", c.lang}});
        EXPECT_TRUE(out.ok);
        EXPECT_EQ(out.text, "null");
        EXPECT_EQ(state.tray_language(), c.stored) << c.lang;
        EXPECT_EQ(shell->tray_menus().back(), c.stored);
    }
    // The language is stored even when the menu cannot be rebuilt, so a caller that sees this
    // error must not assume the old language is still in force.
    shell->fail_tray("no tray");
    auto out = call("set_tray_language", {{"lang", "en"}});
    EXPECT_EQ(out.text, "托盘菜单重建失败: no tray");
    EXPECT_EQ(state.tray_language(), "en"); // stays changed
}

TEST_F(ShellCommandsTest, OnlyPathsADialogHandedOutAreWrittenOrRead) {
    const auto saved = files.path() / "note.txt";
    const auto opened = files.path() / "opened.txt";
    // The three leading bytes are a UTF-8 byte-order mark. They must come back in the answer,
    // since dropping them would change the file when the text is saved again.
    put(opened, "\xEF\xBB\xBFhello 你好");
    // saved is granted for writing only, yet the test also reads it back after the write: a path
    // the user chose to save to can be read as well.
    state.path_grants().grant_file(saved, PathUse::Write);
    state.path_grants().grant_file(opened, PathUse::Read);

    EXPECT_EQ(call("write_text_file", {{"path", saved.string()}, {"content", "第一行\n"}}).text,
              "null");
    EXPECT_EQ(slurp(saved), "第一行\n");
    EXPECT_EQ(call("read_text_file", {{"path", saved.string()}}).text, "\"第一行\\n\"");
    // A byte-order mark stays a character.
    EXPECT_EQ(call("read_text_file", {{"path", opened.string()}}).text,
              "\"\xEF\xBB\xBFhello 你好\"");

    const auto outside = files.path() / "other.txt";
    put(outside, "keep");
    const auto link = files.path() / "link.txt";
    fs::create_symlink(outside, link);
    state.path_grants().grant_file(link, PathUse::Write); // granted, but a link
    // Several entries lead to the granted note.txt under another spelling, and they are refused
    // all the same: a grant covers the path as it was handed out, not everything that resolves to
    // it. The entry with a trailing NUL matters because a C file call would stop there and open
    // note.txt itself.
    const std::string refused_paths[] = {
        outside.string(),                                    // never granted
        "note.txt",                                          // relative
        (files.path() / "sub" / ".." / "note.txt").string(), // ".." in it
        (files.path() / "." / "note.txt").string(),
        saved.string() + "/",
        std::string(saved.string()).append(1, '\0'),
        (files.path() / "n\xffte.txt").string(), // not UTF-8
    };
    for (const auto& path : refused_paths) {
        auto w = call("write_text_file", {{"path", path}, {"content", "x"}});
        EXPECT_FALSE(w.ok) << path;
        EXPECT_TRUE(w.text.starts_with("写入失败: ")) << w.text;
        auto r = call("read_text_file", {{"path", path}});
        EXPECT_FALSE(r.ok) << path;
        EXPECT_TRUE(r.text.starts_with("读取失败: ")) << r.text;
    }
    // Reading through the link is refused; writing replaces the link, never
    // its target.
    EXPECT_FALSE(call("read_text_file", {{"path", link.string()}}).ok);
    EXPECT_TRUE(call("write_text_file", {{"path", link.string()}, {"content", "new"}}).ok);
    EXPECT_EQ(slurp(outside), "keep");
    EXPECT_FALSE(fs::is_symlink(link));
    EXPECT_EQ(slurp(link), "new");

    // Grants live in memory: a new process (a new state) has none.
    AppState later{data.path(), shell};
    auto reply = std::make_unique<FutureReply>();
    auto outcome = reply->outcome();
    dispatch(later, Call{"read_text_file", api::ArgJson{{"path", saved.string()}}, "main",
                         std::move(reply)});
    EXPECT_TRUE(outcome.get().text.starts_with("读取失败: "));

    // A blank path has its own message without the usual failure prefix, so it is recognised
    // before the grant is looked up.
    EXPECT_EQ(call("write_text_file", {{"path", "  \t"}, {"content", "x"}}).text, "保存路径为空");
}

TEST_F(ShellCommandsTest, WritesCreateTheFolderAndLeaveNoTemporaryFiles) {
    const auto nested = files.path() / "new" / "deeper" / "big.txt";
    state.path_grants().grant_file(nested, PathUse::Write);
    // 10 << 20 is 10,485,760 bytes. The empty write that follows must shrink the file to zero, not
    // leave old bytes behind the new content.
    const std::string big(10 << 20, 'x');
    ASSERT_TRUE(call("write_text_file", {{"path", nested.string()}, {"content", big}}).ok);
    EXPECT_EQ(fs::file_size(nested), big.size());
    ASSERT_TRUE(call("write_text_file", {{"path", nested.string()}, {"content", ""}}).ok);
    EXPECT_EQ(fs::file_size(nested), 0u);
    EXPECT_EQ(call("read_text_file", {{"path", nested.string()}}).text, "\"\"");
    // The folder was created by the write itself, so a count of one means that the two writes left
    // nothing but the target.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(nested.parent_path()))
        ++entries;
    EXPECT_EQ(entries, 1);

    const auto utf16 = files.path() / "utf16.txt";
    // The length is given because the text contains NUL bytes; without it the string would end
    // after the h. The bytes are a UTF-16 mark and the letters "hi".
    put(utf16, std::string("\xFF\xFEh\0i\0", 6));
    state.path_grants().grant_file(utf16, PathUse::Read);
    EXPECT_EQ(call("read_text_file", {{"path", utf16.string()}}).text, "文件不是 UTF-8 文本");
    // A granted path that became a folder.
    const auto folder = files.path() / "was-a-file";
    fs::create_directory(folder);
    state.path_grants().grant_file(folder, PathUse::Write);
    EXPECT_TRUE(call("read_text_file", {{"path", folder.string()}}).text.starts_with("读取失败: "));
    EXPECT_TRUE(call("write_text_file", {{"path", folder.string()}, {"content", "x"}})
                    .text.starts_with("写入失败: "));
}

TEST_F(ShellCommandsTest, UniquePathsStayInsideTheFolder) {
    const auto dir = files.path().string();
    state.path_grants().grant_folder(files.path());
    auto resolve = [&](std::string_view name) {
        return call("resolve_unique_path", {{"dir", dir}, {"filename", name}});
    };
    auto at = [&](std::string_view name) {
        return api::Json((files.path() / name).string()).dump();
    };
    // Separators, reserved marks and control characters are removed first, then leading dots and
    // spaces: "../../etc/passwd" loses its slashes, then its dots, and becomes "etcpasswd". A name
    // with nothing left becomes "attachment". Windows device names get an underscore, judged by
    // the part before the first dot and regardless of case, so com7.tar.gz is changed while
    // com10.txt and console.log are not.
    struct {
        const char* name;
        const char* answer;
    } const cases[] = {
        {"a:b?.txt", "ab.txt"},
        {"  ", "attachment"},
        {"\"*/:<>?\\|", "attachment"},
        {"a\x01\x7f\tb.txt", "ab.txt"},
        {"../../etc/passwd", "etcpasswd"},
        {".profile", "profile"},
        {" . .bashrc", "bashrc"},
        {"CON", "_CON"},
        {"nul.txt", "_nul.txt"},
        {"com7.tar.gz", "_com7.tar.gz"},
        {"com10.txt", "com10.txt"},
        {"console.log", "console.log"},
        {" 报告.pdf ", "报告.pdf"},
        {"\xc2\x85x", "x"},
    };
    // Two cases end in ab.txt and two in attachment, and none of them gets a number. Resolving
    // therefore neither creates the file nor reserves its name; only what is on disk counts as
    // taken.
    for (const auto& c : cases) {
        auto out = resolve(c.name);
        EXPECT_TRUE(out.ok) << c.name << " " << out.text;
        EXPECT_EQ(out.text, at(c.answer)) << c.name;
    }
    // These names are dots once the other characters are gone, and they are refused rather than
    // replaced: "/../" cleans to "..", whereas two spaces clean to nothing and get the fallback
    // name.
    for (const char* name : {".", "..", " .. ", "/../", "\x01..\x02"})
        EXPECT_FALSE(resolve(name).ok) << name;
    EXPECT_EQ(resolve(std::string(300, 'n')).text, at(std::string(250, 'n')));

    // The number is raised until a free name is found: report.pdf and report-1.pdf exist, so the
    // answer is report-2.pdf. The check uses the cleaned name, which is why .env collides with the
    // file env.
    put(files.path() / "report.pdf", "");
    put(files.path() / "report-1.pdf", "");
    EXPECT_EQ(resolve("report.pdf").text, at("report-2.pdf"));
    put(files.path() / "env", "");
    EXPECT_EQ(resolve(".env").text, at("env-1"));
    // The number goes before the last dot only, giving archive.tar-1.gz, and a trailing dot counts
    // as an empty extension, giving end-1. with the dot kept.
    put(files.path() / "archive.tar.gz", "");
    EXPECT_EQ(resolve("archive.tar.gz").text, at("archive.tar-1.gz"));
    put(files.path() / "end.", "");
    EXPECT_EQ(resolve("end.").text, at("end-1."));
    // A dangling link takes its name.
    fs::create_symlink(files.path() / "nowhere", files.path() / "dangling");
    EXPECT_EQ(resolve("dangling").text, at("dangling-1"));

    // Granted, but gone or never a folder.
    state.path_grants().grant_folder(dir + "/missing");
    state.path_grants().grant_folder(dir + "/report.pdf");
    EXPECT_EQ(call("resolve_unique_path", {{"dir", dir + "/missing"}, {"filename", "x"}}).text,
              "目录不存在: " + dir + "/missing");
    EXPECT_EQ(call("resolve_unique_path", {{"dir", dir + "/report.pdf"}, {"filename", "x"}}).text,
              "目录不存在: " + dir + "/report.pdf");
}

TEST_F(ShellCommandsTest, ANameResolvedInAPickedFolderMayBeWritten) {
    const auto dir = files.path().string();
    const auto path = (files.path() / "a.txt").string();
    EXPECT_FALSE(call("write_text_file", {{"path", path}, {"content", "x"}}).ok);

    // A folder grant does not open the folder for writing by itself. It lets names be resolved
    // there, and resolving a.txt is what makes that one path writable; b.txt was not resolved and
    // stays refused.
    state.path_grants().grant_folder(files.path());
    auto resolved = call("resolve_unique_path", {{"dir", dir}, {"filename", "a.txt"}});
    ASSERT_EQ(resolved.text, api::Json(path).dump());
    EXPECT_TRUE(call("write_text_file", {{"path", path}, {"content", "x"}}).ok);
    // Another name in the folder that was not resolved stays refused.
    EXPECT_FALSE(call("write_text_file", {{"path", dir + "/b.txt"}, {"content", "x"}}).ok);
}

TEST_F(ShellCommandsTest, OnlyHttpsLinksAreOpened) {
    // The check is a literal, case-sensitive match on the start of the text, without trimming. An
    // uppercase scheme, a leading space or a single slash is enough to be refused, and the message
    // repeats the input unchanged.
    for (const char* url : {"http://a.test/", "HTTPS://a.test/", " https://a.test/",
                            "https:/a.test", "javascript:alert(1)", "file:///etc/passwd", ""}) {
        auto out = call("open_external", {{"url", url}});
        EXPECT_EQ(out.text, std::string("仅允许 https 外链（已拦截）: ") + url);
    }
    EXPECT_TRUE(shell->opened_uris().empty());
    // The query contains characters a command shell would expand. The link must reach the opener
    // as one unchanged string.
    const std::string url = "https://a.test/x?q=1&r=$(id)";
    EXPECT_EQ(call("open_external", {{"url", url}}).text, "null");
    EXPECT_EQ(shell->opened_uris(), std::vector<std::string>{url});
    shell->fail_open_uri("xdg-open missing");
    EXPECT_EQ(call("open_external", {{"url", url}}).text, "打开浏览器失败: xdg-open missing");
}

TEST_F(ShellCommandsTest, WindowsAreShownAndHiddenWhenTheyExist) {
    // Both commands succeed when their window does not exist. The empty call list shows that the
    // shell recorded no change for a missing window.
    EXPECT_EQ(call("hide_sync_window", api::ArgJson::object()).text, "null");
    EXPECT_EQ(call("splash_ready", api::ArgJson::object()).text, "null");
    EXPECT_TRUE(shell->window_calls().empty());
    shell->add_window("syncwin");
    shell->add_window("splash");
    call("hide_sync_window", api::ArgJson::object());
    call("splash_ready", api::ArgJson::object());
    EXPECT_EQ(shell->window_calls(),
              (std::vector<RecordingShell::WindowCall>{{"syncwin", false}, {"splash", true}}));
}

TEST_F(ShellCommandsTest, MainWindowReadyClosesTheSplashAndShowsTheMainWindow) {
    using commands::testing::call_and_wait;
    // Before any window exists (the master-password mode before the unlock):
    // the marker and the event only.
    EXPECT_EQ(call_and_wait(state, "main_window_ready").text, "null");
    EXPECT_TRUE(shell->window_ops().empty());
    EXPECT_TRUE(shell->closed_windows().empty());

    shell->add_window("splash");
    shell->add_window("main");
    EXPECT_EQ(call_and_wait(state, "main_window_ready").text, "null");
    EXPECT_EQ(shell->closed_windows(), std::vector<std::string>{"splash"});
    EXPECT_EQ(shell->window_ops(), std::vector<std::string>{"shown:main"});
    // Again, with the splash gone: the main window is shown again.
    EXPECT_EQ(call_and_wait(state, "main_window_ready").text, "null");
    EXPECT_EQ(shell->window_ops(), (std::vector<std::string>{"shown:main", "shown:main"}));

    const RecordingShell::Event ready{"boot-stage", "\"main_window_ready\"", std::nullopt};
    // There are three events for three calls, including the first one, made when there was no
    // window to act on. The boot log must hold the same count, so neither record depends on the
    // windows.
    EXPECT_EQ(shell->events(), (std::vector<RecordingShell::Event>{ready, ready, ready}));
    std::istringstream boot(slurp(data.path() / "boot-log.csv"));
    std::string line;
    int markers = 0;
    while (std::getline(boot, line))
        markers += line.ends_with(",main_window_ready") ? 1 : 0;
    EXPECT_EQ(markers, 3);
}

TEST_F(ShellCommandsTest, OneReaderWindowIsBuiltThenToldWhichMessageToShow) {
    using commands::testing::call_and_wait;
    auto open = [&](std::int64_t id, double width, double height) {
        return call_and_wait(state, "open_reader_window",
                             {{"messageId", id}, {"width", width}, {"height", height}});
    };
    // 300 by 200 is below the minimum, so the window is built at 480 by 360, the same values it
    // gets as its smallest size.
    EXPECT_EQ(open(17, 300, 200).text, "null");
    ASSERT_EQ(shell->built_windows().size(), 1u);
    const auto spec = shell->built_windows()[0];
    EXPECT_EQ(spec.label, "reader-win");
    EXPECT_EQ(spec.page, "index.html#win=reader&mid=17");
    EXPECT_EQ(spec.title, "邮件阅读");
    EXPECT_EQ(std::vector<int>({spec.width, spec.height, spec.min_width, spec.min_height}),
              std::vector<int>({480, 360, 480, 360}));
    EXPECT_EQ(shell->window_ops(),
              (std::vector<std::string>{"built:reader-win", "centred:reader-win"}));
    // A new window learns its message from the page address, so no load event is sent. An event
    // this early could arrive before the page listens for it.
    EXPECT_TRUE(shell->events().empty());

    // Open: brought forward and told the new id, its size kept.
    EXPECT_EQ(open(42, 900, 680).text, "null");
    EXPECT_EQ(shell->built_windows().size(), 1u);
    EXPECT_EQ(shell->window_ops().back(), "shown:reader-win");
    EXPECT_EQ(shell->events(),
              (std::vector<RecordingShell::Event>{{"reader-win-load", "42", std::nullopt}}));

    // A new window takes the size asked for, bounded by what a screen has.
    struct {
        double width;
        double height;
        int built_width;
        int built_height;
    } const sizes[] = {{900, 680, 900, 680},
                       {1e12, 480.5, 16384, 480},
                       {std::numeric_limits<double>::quiet_NaN(), -5, 480, 360}};
    for (const auto& size : sizes) {
        // Each size needs its own shell and state, since a reader window that is already open
        // keeps its size and would hide the result.
        auto fresh = std::make_shared<RecordingShell>();
        AppState other(data.path(), fresh);
        EXPECT_EQ(call_and_wait(other, "open_reader_window",
                                {{"messageId", -3}, {"width", size.width}, {"height", size.height}})
                      .text,
                  "null");
        ASSERT_EQ(fresh->built_windows().size(), 1u);
        EXPECT_EQ(fresh->built_windows()[0].page, "index.html#win=reader&mid=-3");
        EXPECT_EQ(fresh->built_windows()[0].width, size.built_width) << size.width;
        EXPECT_EQ(fresh->built_windows()[0].height, size.built_height) << size.height;
    }

    // The framework refuses a second window of the label (two calls at once).
    auto refusing = std::make_shared<RecordingShell>();
    // The refusal must come back as the reply's error text, with the shell's reason after the
    // command's own prefix.
    refusing->fail_window_build("a window labelled \"reader-win\" already exists");
    AppState raced(data.path(), refusing);
    EXPECT_EQ(call_and_wait(raced, "open_reader_window",
                            {{"messageId", 1}, {"width", 500.0}, {"height", 400.0}})
                  .text,
              "阅读窗创建失败: a window labelled \"reader-win\" already exists");
}

TEST_F(ShellCommandsTest, LogsKeepOneLinePerCallInCallOrder) {
    ASSERT_EQ(call("write_error_log", {{"message", "first"}}).text, "null");
    // Line breaks, escape codes and the line separator U+2028 are written as visible escapes, so
    // one message cannot pose as several log lines. Backslashes are doubled, which keeps an
    // escaped line break distinct from a typed backslash and n.
    ASSERT_TRUE(call("write_error_log", {{"message", "two\nlines\r\x1b[31m\\ \u2028"}}).ok);
    const auto log = slurp(data.path() / "error-log.txt");
    std::istringstream lines(log);
    std::string line;
    std::vector<std::string> messages;
    while (std::getline(lines, line)) {
        ASSERT_TRUE(line.starts_with("[")) << line;
        // The message starts after the first "] ", which closes the bracketed prefix of the line.
        messages.push_back(line.substr(line.find("] ") + 2));
    }
    EXPECT_EQ(messages, (std::vector<std::string>{"first", R"(two\nlines\r\x1B[31m\\ \u2028)"}));

    call("splash_ready", api::ArgJson::object());
    // The stage is the last field, so its comma may stay as it is: a reader splits at the first
    // comma and takes the rest. A line break would start a new record and is escaped instead.
    call("boot_marker", {{"stage", "first_data,shown\nx"}});
    const auto boot = slurp(data.path() / "boot-log.csv");
    std::istringstream boot_lines(boot);
    std::vector<std::string> stages;
    while (std::getline(boot_lines, line))
        stages.push_back(line.substr(line.find(',') + 1));
    EXPECT_EQ(stages, (std::vector<std::string>{"splash_visible", "first_data,shown\\nx"}));

    // 10 MB of text is one line too.
    ASSERT_TRUE(call("write_error_log", {{"message", std::string(10 << 20, '\n')}}).ok);
}

TEST(Logs, ABootMarkerIsTimedFromTheStartAndNeverNegative) {
    TempDir dir;
    const auto now = std::chrono::steady_clock::now();
    // Only a lower bound can be tested here, because time passes between taking now and writing
    // the marker.
    write_boot_marker(dir.path(), now - 1500ms, "after");
    // A start in the future would give a negative time; it is written as 0.
    write_boot_marker(dir.path(), now + 1h, "before");
    std::istringstream lines(slurp(dir.path() / "boot-log.csv"));
    std::string after;
    std::string before;
    std::getline(lines, after);
    std::getline(lines, before);
    EXPECT_GE(std::stol(after.substr(0, after.find(','))), 1500) << after;
    EXPECT_TRUE(after.ends_with(",after")) << after;
    EXPECT_EQ(before, "0,before");
}

TEST(Logs, AFileOverTheLimitLosesItsOlderHalfAtALineBoundary) {
    TempDir dir;
    const auto file = dir.path() / "log.txt";
    // Ten lines of 7 bytes and ninety of 8 make 790 bytes, well over the limit of 500, so the file
    // must be cut at least once along the way.
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(append_log_line(file, "line " + std::to_string(i) + "\n", 500));
    const auto text = slurp(file);
    // The extra 20 bytes leave room for a line added on top of a file that is just within the
    // limit.
    EXPECT_LE(text.size(), 520u);
    EXPECT_TRUE(text.ends_with("line 99\n"));
    EXPECT_TRUE(text.starts_with("line ")); // whole lines only
    // A log path that is a link is not followed.
    const auto target = dir.path() / "target";
    // The refusal is checked twice: by the false result and by the target's unchanged content.
    // Following the link would let a log line land in a file outside the log's control.
    put(target, "keep");
    fs::create_symlink(target, dir.path() / "link.txt");
    EXPECT_FALSE(append_log_line(dir.path() / "link.txt", "x\n"));
    EXPECT_EQ(slurp(target), "keep");
}

} // namespace
} // namespace orvan::commands
