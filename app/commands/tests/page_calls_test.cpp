// Calls a page could make to abuse the program or trip over it, driven
// through the dispatcher in one process as the pages drive it: dialogs
// answered by the recording shell, an in-memory core, no server.

#include "api/core.hpp"
#include "api/open.hpp"
#include "api/proxy.hpp"
#include "commands/dispatcher.hpp"
#include "commands/logs.hpp"
#include "commands/tests/call_and_wait.hpp"
#include "crypto/credential_store.hpp"
#include "shell/recording_shell.hpp"
#include "store/database.hpp"
#include "tests/support/temp_dir.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace orvan::commands {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using nlohmann::json;
using orvan::testing::put_file;
using orvan::testing::slurp_file;
using shell::RecordingShell;

class PageCalls : public ::testing::Test {
protected:
    void open_core() {
        auto core = api::open_ephemeral_core(dir_);
        ASSERT_TRUE(core) << core.error().text();
        ASSERT_TRUE(state_->core_slot().offer(*core));
    }
    std::shared_ptr<api::AppCore> core() { return state_->core_slot().get(); }

    // Through the argument text, as the bridge hands a page's call on.
    ReplyOutcome call(const std::string& name, const json& args = json::object()) {
        return testing::call_text_and_wait(*state_, name, args.dump());
    }
    std::string ok(const std::string& name, const json& args = json::object()) {
        auto out = call(name, args);
        EXPECT_TRUE(out.ok) << name << " " << args.dump() << " -> " << out.text;
        return out.text;
    }
    std::string err(const std::string& name, const json& args = json::object()) {
        auto out = call(name, args);
        EXPECT_FALSE(out.ok) << name << " " << args.dump() << " -> " << out.text;
        return out.text;
    }
    // The compact JSON text some commands answer as a string, parsed.
    json inner(const std::string& name, const json& args = json::object()) {
        return json::parse(json::parse(ok(name, args)).get<std::string>());
    }

    // Declared first, so removed after the state has let go of it.
    orvan::testing::TempDir temp_{"orvan-pagecalls"};
    fs::path dir_ = temp_.path();
    std::shared_ptr<RecordingShell> shell_ = std::make_shared<RecordingShell>();
    std::unique_ptr<AppState> state_ = std::make_unique<AppState>(dir_, shell_);
};

json proxy_args(const char* mode, const char* kind, const char* host, int port, const char* user,
                const char* password) {
    return {{"mode", mode}, {"kind", kind},     {"host", host},
            {"port", port}, {"username", user}, {"password", password}};
}

// An empty password field keeps the stored password only for the proxy and
// user it was given for; anything else would send it to another server.
TEST_F(PageCalls, AKeptProxyPasswordGoesOnlyToItsOwnProxy) {
    open_core();
    struct Case {
        const char* change;
        json args;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"nothing", proxy_args("custom", "http", "proxy.test", 8080, "u", ""), true},
        {"blanks only", proxy_args("custom", "http", " proxy.test ", 8080, " u ", " "), true},
        {"host", proxy_args("custom", "http", "evil.test", 8080, "u", ""), false},
        {"port", proxy_args("custom", "http", "proxy.test", 8081, "u", ""), false},
        {"kind", proxy_args("custom", "socks5", "proxy.test", 8080, "u", ""), false},
        {"user", proxy_args("custom", "http", "proxy.test", 8080, "v", ""), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        ok("proxy_config_set", proxy_args("custom", "http", "proxy.test", 8080, "u", "pw"));
        ok("proxy_config_set", c.args);
        EXPECT_EQ(inner("proxy_config_get")["custom"]["hasPassword"], c.kept);
        const auto live = core()->current_proxy();
        ASSERT_TRUE(live.custom);
        EXPECT_EQ(live.custom->password.has_value(), c.kept);
        auto stored =
            core()->runtime().block_on(core()->current_credential_store()->get("cred:proxy"));
        EXPECT_EQ(stored.has_value(), c.kept);
    }
}

// Only the three modes are taken; anything else is refused and changes
// nothing, rather than being stored as a direct connection.
TEST_F(PageCalls, AnUnknownProxyModeIsRefused) {
    open_core();
    ok("proxy_config_set", proxy_args("custom", "http", "proxy.test", 8080, "u", "pw"));
    const auto file = dir_ / "proxy.json";
    const auto before = slurp_file(file);
    for (const char* mode : {"Custom", "", "off", "direct", "none "}) {
        EXPECT_EQ(err("proxy_config_set", proxy_args(mode, "http", "proxy.test", 8080, "u", "")),
                  std::string("配置缺失或非法: 代理模式非法: ") + mode +
                      "（应为 none、system 或 custom）");
    }
    EXPECT_EQ(inner("proxy_config_get")["mode"], "custom");
    EXPECT_EQ(slurp_file(file), before);
    EXPECT_EQ(inner("proxy_config_set", proxy_args("none", "", "", 0, "", "")),
              json::parse(R"({"mode":"none","persisted":true,"resolved":null})"));
}

// What each dialog hands out, and what the page may then do with it: an
// open dialog's files may be read (they were chosen to be sent or
// imported), never overwritten.
TEST_F(PageCalls, EachDialogGrantsOnlyWhatItWasOpenedFor) {
    const auto files = dir_ / "files";
    fs::create_directories(files / "picked");
    struct Case {
        const char* command;
        fs::path chosen;
        bool readable;
        bool writable;
    };
    const std::vector<Case> cases = {
        {"pick_attachment_files", files / "attached.txt", true, false},
        {"pick_eml_files", files / "imported.eml", true, false},
        {"attachment_save_path", files / "saved.txt", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        put_file(c.chosen, "original");
        shell_->queue_dialog(std::vector<fs::path>{c.chosen});
        ok(c.command, std::string(c.command) == "attachment_save_path" ? json{{"filename", "x"}}
                                                                       : json::object());
        auto read = call("read_text_file", {{"path", c.chosen.string()}});
        EXPECT_EQ(read.ok, c.readable) << read.text;
        auto write = call("write_text_file", {{"path", c.chosen.string()}, {"content", "new"}});
        EXPECT_EQ(write.ok, c.writable) << write.text;
        if (!c.writable) {
            EXPECT_EQ(write.text, "写入失败: 该路径不是本次运行中保存对话框或所选目录中给出的位置");
        }
        EXPECT_EQ(slurp_file(c.chosen), c.writable ? "new" : "original");
    }

    // A name resolved in a picked folder may be written.
    shell_->queue_dialog(std::vector<fs::path>{files / "picked"});
    ok("directory_pick_path");
    const auto named = json::parse(ok("resolve_unique_path", {{"dir", (files / "picked").string()},
                                                              {"filename", "a.txt"}}))
                           .get<std::string>();
    EXPECT_EQ(named, (files / "picked" / "a.txt").string());
    ok("write_text_file", {{"path", named}, {"content", "x"}});
}

// Outside a picked folder resolve_unique_path names nothing, and answers
// alike whether the folder or the file exists, so it tells the page
// nothing about the disk.
TEST_F(PageCalls, UniqueNamesOnlyInsideAPickedFolder) {
    put_file(dir_ / "present.txt", "");
    const std::string folders[] = {"/etc",
                                   dir_.string(),
                                   (dir_ / "missing").string(),
                                   (dir_ / "present.txt").string(),
                                   "relative",
                                   ""};
    for (const auto& folder : folders)
        for (const char* name : {"passwd", "present.txt", "x"})
            EXPECT_EQ(err("resolve_unique_path", {{"dir", folder}, {"filename", name}}),
                      "目录不是本次运行中目录对话框选定的位置: " + folder)
                << folder << " " << name;
}

// A picked FIFO or device is refused at once instead of blocking the call
// (a FIFO without a writer) or being read without end (a device).
TEST_F(PageCalls, OnlyRegularFilesAreRead) {
    const auto fifo = dir_ / "fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directories(dir_ / "folder");
    const fs::path zero = "/dev/zero";
    for (const auto& path : {fifo, zero, dir_ / "folder"}) {
        SCOPED_TRACE(path.string());
        const std::string name = path.filename().string();
        shell_->queue_dialog(std::vector<fs::path>{path});
        EXPECT_EQ(err("pick_eml_files"), "读取 " + name + " 失败: 不是普通文件");
        shell_->queue_dialog(std::vector<fs::path>{path});
        EXPECT_EQ(err("pick_attachment_files"), "读取 " + name + " 失败: 不是普通文件");
        // Both pickers granted it for reading.
        EXPECT_EQ(err("read_text_file", {{"path", path.string()}}), "读取失败: 不是普通文件");
    }
}

// One call writes at most the pages' own limit of characters, however long
// the text and however much escaping makes of it; a log trimmed to its size
// bound stays the owner's only.
TEST_F(PageCalls, LogEntriesAreCappedAndTrimmedLogsStayPrivate) {
    struct Case {
        const char* command;
        const char* key;
        const char* file;
    };
    const Case cases[] = {{"write_error_log", "message", "error-log.txt"},
                          {"boot_marker", "stage", "boot-log.csv"}};
    std::string huge;
    for (int i = 0; i < 4000; ++i)
        huge += "错";
    huge += "\x01 never written";
    huge += std::string(2 << 20, '\x01');
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        const auto file = dir_ / c.file;
        // Over the size bound, readable by others, as an older version left it.
        std::string old_lines;
        while (old_lines.size() <= kLogFileLimit)
            old_lines += std::string(99, 'o') + "\n";
        put_file(file, old_lines);
        fs::permissions(file, fs::perms(0644));

        ok(c.command, {{c.key, huge}});
        const auto written = slurp_file(file);
        EXPECT_LT(written.size(), kLogFileLimit / 2 + 13000);
        const auto last = written.substr(written.rfind('\n', written.size() - 2) + 1);
        EXPECT_NE(last.find(huge.substr(0, 4000 * 3) + "\n"), std::string::npos);
        EXPECT_EQ(last.find("never"), std::string::npos);
        struct stat st {};
        ASSERT_EQ(::stat(file.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
    }
}

std::string repeat(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i)
        out += text;
    return out;
}

// Names from a message become file names without the controls that turn
// their display around, and a long name is shortened at a character
// boundary (keeping its extension) rather than refused.
TEST_F(PageCalls, SavedFileNamesLoseBidiControlsAndLongOnesAreShortened) {
    const auto folder = dir_ / "downloads";
    fs::create_directories(folder);
    shell_->queue_dialog(std::vector<fs::path>{folder});
    ok("directory_pick_path");
    const struct {
        std::string given;
        std::string saved;
    } cases[] = {
        {"inv\u202Eexe.pdf", "invexe.pdf"},
        {"\u200Fa\u200Eb\u202Ac\u202Bd\u202Ce\u202Df\u2066g\u2067h\u2068i\u2069\u061C.txt",
         "abcdefghi.txt"},
        {repeat("文", 100) + ".pdf", repeat("文", 82) + ".pdf"},
        {repeat("文", 100), repeat("文", 83)},
        {std::string(300, 'n') + "." + std::string(40, 'x'), std::string(250, 'n')},
        {std::string(249, 'n') + " 文.txt", std::string(246, 'n') + ".txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::parse(
                      ok("resolve_unique_path", {{"dir", folder.string()}, {"filename", c.given}})),
                  (folder / c.saved).string())
            << c.given;
        shell_->queue_dialog(std::vector<fs::path>{});
        ok("attachment_save_path", {{"filename", c.given}});
        EXPECT_EQ(shell_->dialogs().back().suggested_name, c.saved) << c.given;
    }
}

// Calls with the core open. Compose is scheduled so that nothing is sent:
// the stored message and its recipients are read back from the outbox.
class WithCore : public PageCalls {
protected:
    void SetUp() override { open_core(); }

    std::int64_t add_account(const json& display_name) {
        json cfg = {
            {"provider", "imap"},          {"authType", "password"},  {"email", "me@example.org"},
            {"displayName", display_name}, {"imapHost", "127.0.0.1"}, {"imapPort", 1},
            {"imapSecurity", "tls"},       {"smtpHost", "127.0.0.1"}, {"smtpPort", 1},
            {"smtpSecurity", "tls"},       {"syncWindowDays", 30}};
        return std::stoll(ok("add_account", {{"cfg", cfg}, {"secret", "pw"}}));
    }
    ReplyOutcome schedule(std::int64_t account, const json& to, const json& files = nullptr) {
        json compose = {{"accountId", account}, {"to", to},       {"cc", json::array()},
                        {"bcc", json::array()}, {"subject", "s"}, {"bodyText", "b"}};
        return call("schedule_send",
                    {{"compose", compose}, {"scheduledAt", 4102444800000}, {"attachments", files}});
    }
    ReplyOutcome attach(std::int64_t account, const std::string& type, const std::string& data) {
        return schedule(
            account, {"to@example.org"},
            json::array({{{"filename", "a.bin"}, {"mimeType", type}, {"dataB64", data}}}));
    }
    // The stored message and its recipients' JSON.
    std::pair<std::string, std::string> stored(const ReplyOutcome& sent) {
        EXPECT_TRUE(sent.ok) << sent.text;
        if (!sent.ok)
            return {};
        const auto id = json::parse(sent.text)["outboxId"].get<std::int64_t>();
        auto column = [&](const char* name) {
            const std::string sql = std::string("SELECT ") + name + " FROM outbox WHERE id = ?1";
            auto value = core()->runtime().block_on(api::run_db_step(
                *core(), [sql, id](store::Database& db) -> store::StoreResult<std::string> {
                    auto v = db.query_optional(
                        sql, [](store::Statement& st) { return st.text(0); }, id);
                    if (!v)
                        return std::unexpected(store::StoreError(v.error()));
                    return v->value_or("<none>");
                }));
            EXPECT_TRUE(value);
            return value.value_or("<error>");
        };
        auto bytes = core()->blobs()->read_blob(column("mime_ref"));
        EXPECT_TRUE(bytes);
        return {bytes ? std::string(bytes->begin(), bytes->end()) : "", column("recipients_json")};
    }
    // The header field, unfolded.
    static std::string header(std::string message, std::string_view name) {
        message.insert(0, "\r\n");
        auto at = message.find("\r\n" + std::string(name) + ": ");
        if (at == std::string::npos)
            return "<none>";
        std::string field;
        for (at += 2; at < message.size() && message.compare(at, 2, "\r\n") != 0;) {
            field += message[at++];
            if (message.compare(at, 3, "\r\n ") == 0) {
                field += ' ';
                at += 3;
            }
        }
        return field;
    }
};

// The sender's name is one quoted phrase whenever it is more than plain
// words: a comma or an address inside it would otherwise make more
// mailboxes, or another address to reply to.
TEST_F(WithCore, TheSendersNameIsQuotedInFrom) {
    const struct {
        json name;
        std::string from;
    } cases[] = {
        {"Doe, John", R"(From: "Doe, John" <me@example.org>)"},
        {"X <boss@evil.example>", R"(From: "X <boss@evil.example>" <me@example.org>)"},
        {R"(a "b" \c)", R"(From: "a \"b\" \\c" <me@example.org>)"},
        {"J. Doe", R"(From: "J. Doe" <me@example.org>)"},
        {" John Doe ", "From:  John Doe  <me@example.org>"},
        {"   ", "From: <me@example.org>"},
        {nullptr, "From: <me@example.org>"},
        // Outside ASCII: encoded words, the comma inside them.
        {"张三, 李四", "From: =?utf-8?B?5byg5LiJLCDmnY7lm5s=?= <me@example.org>"},
    };
    for (const auto& c : cases) {
        const auto account = add_account(c.name);
        const auto [message, recipients] = stored(schedule(account, {"to@example.org"}));
        EXPECT_EQ(header(message, "From"), c.from) << c.name;
    }
}

// Recipients as people type them: blanks around, or "Name <address>". The
// envelope gets the address; the header keeps the name, quoted.
TEST_F(WithCore, RecipientsAreTrimmedAndNameAddrFormsTaken) {
    const auto account = add_account("Me");
    const auto [message, recipients] = stored(schedule(
        account, {" a@example.org ", "Bob <b@example.org>", "\"Doe, John\" <d@example.org>",
                  "Doe, Jane <j@example.org>", "<e@example.org>", "\t张三 <z@example.org> "}));
    EXPECT_EQ(recipients, R"(["a@example.org","b@example.org","d@example.org",)"
                          R"("j@example.org","e@example.org","z@example.org"])");
    EXPECT_EQ(header(message, "To"),
              "To: a@example.org, Bob <b@example.org>, \"Doe, John\" <d@example.org>, "
              "\"Doe, Jane\" <j@example.org>, e@example.org, =?utf-8?B?5byg5LiJ?= <z@example.org>")
        << message;
    for (const char* bad : {"Bob <b at example.org>", "a@example.org b@example.org", "<>",
                            "Bo\r\nb <b@example.org>", "b@example.org>", "  "})
        EXPECT_EQ(schedule(account, {bad}).text,
                  std::string("配置缺失或非法: 收件人地址无效: ") + bad);
}

// Only "type/subtype" reaches the part's Content-Type: a parameter given
// with the type would be written into the part's header as it stands.
TEST_F(WithCore, AttachmentTypesAreTypeAndSubtypeOnly) {
    const auto account = add_account("Me");
    for (const char* type : {"text/plain", "application/vnd.ms-excel", ""}) {
        const auto [message, recipients] = stored(attach(account, type, "aGk="));
        EXPECT_NE(message.find("aGk="), std::string::npos) << type;
    }
    for (const char* type : {"multipart/mixed; boundary=\"INJ\"", "text/plain;charset=x", "text",
                             "text/", "/plain", "text/plain ", "text/pl ain", "text/plain/x"})
        EXPECT_EQ(attach(account, type, "aGk=").text,
                  std::string("配置缺失或非法: 附件类型非法: ") + type + "（应为 类型/子类型）");
}

// The decoder's own words say why an attachment's base64 is refused,
// naming the first fault and where it is.
TEST_F(WithCore, Base64RefusalsSayWhereTheTextIsWrong) {
    const auto account = add_account("Me");
    const struct {
        const char* data;
        const char* why;
    } cases[] = {
        {"QUJD\nREVG", "Invalid symbol 10, offset 4."},
        {"QUJD\nREVGR0g=", "Invalid symbol 10, offset 4."},
        {"QU JD", "Invalid symbol 32, offset 2."},
        {"QUJDR", "Invalid input length: 5"},
        {"QUJ", "Invalid padding"},
        {"QUI", "Invalid padding"},
        {"QR==", "Invalid last symbol 82, offset 1."},
        {"QUJ=QUJD", "Invalid symbol 61, offset 3."},
        {"QU=D", "Invalid symbol 61, offset 2."},
        {"Q===", "Invalid symbol 61, offset 1."},
        {"QUJD=", "Invalid symbol 61, offset 4."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(attach(account, "text/plain", c.data).text,
                  std::string("配置缺失或非法: 附件 a.bin base64 解码失败: ") + c.why)
            << c.data;
}

// Every condition value is compared with every new message: a rule's
// texts are bounded, by characters, with an answer that says which.
TEST_F(PageCalls, RuleTextsAreBounded) {
    open_core();
    auto rule = [](const std::string& name, const std::string& value, const std::string& param) {
        return json{{"input",
                     {{"accountId", nullptr},
                      {"name", name},
                      {"priority", 0},
                      {"trigger", "incoming"},
                      {"conditions",
                       json::array({{{"field", "subject"}, {"op", "contains"}, {"value", value}}})},
                      {"actions", json::array({{{"kind", "notify"}, {"param", param}}})},
                      {"stopProcessing", false}}}};
    };
    const std::string most = repeat("规", 1000);
    const std::string over = repeat("x", 1001);
    ok("rules_create", rule(most, most, most));
    const struct {
        json args;
        const char* error;
    } refused[] = {
        {rule(over, "a", ""), "配置缺失或非法: 规则名称 过长（最多 1000 个字符）"},
        {rule("r", over, ""), "配置缺失或非法: 条件 \"subject\" 的 value 过长（最多 1000 个字符）"},
        {rule("r", std::string(1 << 20, 'v'), ""),
         "配置缺失或非法: 条件 \"subject\" 的 value 过长（最多 1000 个字符）"},
        {rule("r", "a", over), "配置缺失或非法: 动作 \"notify\" 的 param 过长（最多 1000 个字符）"},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(err("rules_create", c.args), c.error);
        auto update = c.args;
        update["ruleId"] = 1;
        EXPECT_EQ(err("rules_update", update), c.error);
    }
    EXPECT_EQ(json::parse(ok("rules_list")).size(), 1u);
}

// A form field the user left blank reaches add_account as "": the optional
// fields take it as given, as the row holds it.
TEST_F(WithCore, BlankOptionalAccountFieldsAreStoredAsGiven) {
    const json cfg = {{"provider", "imap"},
                      {"authType", "password"},
                      {"email", "b@example.org"},
                      {"displayName", ""},
                      {"color", ""},
                      {"imapHost", ""},
                      {"imapPort", nullptr},
                      {"imapSecurity", "tls"},
                      {"smtpHost", ""},
                      {"smtpPort", nullptr},
                      {"smtpSecurity", "starttls"},
                      {"syncWindowDays", 0}};
    const auto id = ok("add_account", {{"cfg", cfg}, {"secret", ""}});
    auto listed = json::parse(ok("list_accounts"));
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(std::to_string(listed[0]["id"].get<std::int64_t>()), id);
    EXPECT_EQ(listed[0]["displayName"], "");
    EXPECT_EQ(listed[0]["color"], "");
    // Still one line of text each: a line break is refused as before.
    auto broken = cfg;
    broken["displayName"] = "a\nb";
    EXPECT_EQ(err("add_account", {{"cfg", broken}, {"secret", ""}}),
              "display_name 含控制字符（如换行或 NUL）");
}

// A damaged "proxy.json" stops every connection; the settings page is told
// so instead of being shown a direct connection.
TEST_F(PageCalls, ADamagedProxyFileIsReportedNotShownAsDirect) {
    put_file(dir_ / "proxy.json",
             R"({"mode":"custom","custom":{"kind":"http","host":"p","port":70000}})");
    open_core();
    const std::string fault = api::kProxyFileDamagedText;
    EXPECT_EQ(inner("proxy_config_get"),
              json::parse(R"({"mode":"none","custom":null,"fault":")" + fault + "\"}"));
    auto status = inner("proxy_status");
    EXPECT_EQ(status["resolved"], nullptr);
    EXPECT_EQ(status["fault"], fault);
    // Saving a setting repairs it.
    ok("proxy_config_set", proxy_args("none", "", "", 0, "", ""));
    EXPECT_EQ(inner("proxy_config_get")["fault"], nullptr);
    EXPECT_EQ(inner("proxy_status")["fault"], nullptr);
}

// Sets one environment variable for the life of the object.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A connection test goes the way the account's real connections go: with
// the system proxy, loopback (and what the bypass list names) directly.
// Nothing listens on the ports used, so each probe fails at once.
TEST_F(WithCore, AConnectionTestTakesTheRealConnectionsPath) {
    ScopedEnv https("https_proxy", "http://127.0.0.1:9");
    ScopedEnv upper("HTTPS_PROXY", nullptr);
    ScopedEnv no_proxy("no_proxy", nullptr);
    ScopedEnv no_proxy_upper("NO_PROXY", nullptr);
    ok("proxy_config_set", proxy_args("system", "", "", 0, "", ""));
    EXPECT_EQ(inner("proxy_status")["resolved"], "http 127.0.0.1:9");
    const json input = {{"imapHost", "127.0.0.1"}, {"imapPort", 1},
                        {"smtpHost", "localhost"}, {"smtpPort", 1},
                        {"security", "none"},      {"email", "me@example.org"},
                        {"secret", "pw"},          {"authType", "password"}};
    const auto tested = json::parse(ok("test_connection", {{"input", input}}));
    EXPECT_EQ(tested["imapOk"], false);
    EXPECT_TRUE(tested["imapDetail"].get<std::string>().starts_with("直连：")) << tested;
    EXPECT_TRUE(tested["smtpDetail"].get<std::string>().starts_with("直连：")) << tested;
}

} // namespace
} // namespace orvan::commands
