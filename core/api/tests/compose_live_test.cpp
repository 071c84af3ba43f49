// Composing into the outbox and sending, against the loopback SMTP server,
// the proxies, a slow server of the test's own and an independent OpenPGP
// implementation.

#include "api/compose.hpp"
#include "api/outbox.hpp"
#include "api/proxy.hpp"
#include "common/base64.hpp"
#include "core/api/tests/outbox_fixture.hpp"
#include "crypto/pgp/armor.hpp"
#include "crypto/pgp/message.hpp"
#include "store/folders.hpp"
#include "store/messages.hpp"
#include "store/meta.hpp"
#include "store/pgp_keys.hpp"
#include "store/threading.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include <cstdio>
#include <future>
#include <map>
#include <thread>

namespace orvan::api::testing {
namespace {

using nlohmann::json;

ComposeDto form(std::int64_t account, std::vector<std::string> to, const std::string& subject,
                const std::string& body) {
    // Fills in the least a sendable mail needs. With scheduled_at left alone, enqueue_mail tries
    // delivery at once; tests that want the item to wait in the outbox set a time.
    ComposeDto c;
    c.account_id = account;
    c.to = std::move(to);
    c.subject = subject;
    c.body_text = body;
    return c;
}

// Runs a command line and answers its standard output.
std::string run_command(const std::string& command) {
    std::string out;
    // The command goes through a shell, so callers quote their paths. Standard error and the exit
    // status are not looked at: a command that fails shows itself by output that is empty or does
    // not parse as JSON.
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return out;
    char buf[4096];
    while (std::size_t n = std::fread(buf, 1, sizeof buf, pipe))
        out.append(buf, n);
    ::pclose(pipe);
    return out;
}

// The node OpenPGP peer of the crypto tests.
json node_peer(const fs::path& dir, const json& request) {
    // The request travels in a file because keys and armored messages are long and full of line
    // breaks, which a command line handles badly.
    auto file = dir / ("request-" + std::to_string(std::rand()) + ".json");
    {
        // The inner block closes the stream before node is started, so the peer reads a complete
        // file.
        std::ofstream out(file);
        out << request.dump();
    }
    auto out = run_command("node '" + std::string(ORVAN_SOURCE_DIR) +
                           "/tests/node/pgp_peer.mjs' '" + file.string() + "'");
    // Exceptions are turned off, so output that is not JSON gives a discarded value and the raw
    // text can be shown in the failure.
    auto answer = json::parse(out, nullptr, false);
    EXPECT_FALSE(answer.is_discarded()) << out;
    EXPECT_TRUE(!answer.is_discarded() && answer.value("ok", false)) << out;
    // An empty object instead of the discarded value lets a caller's value("data", "") fall back
    // to its default, where a discarded value would throw.
    return answer.is_discarded() ? json::object() : answer;
}

// Python's email package reads the message back: subject, addresses and the
// text body as it decodes them.
json parsed_by_python(const std::string& eml_path) {
    // The default policy hands back decoded headers, so encoded words arrive as plain text. Bcc is
    // passed on without str(), so a missing header becomes JSON null and cannot be confused with
    // an empty one. For binary attachments get_content gives bytes, so the length is that of the
    // decoded data.
    std::string script =
        "import email,email.policy,json,sys\n"
        "m=email.message_from_binary_file(open(sys.argv[1],'rb'),policy=email.policy.default)\n"
        "b=m.get_body(('plain',))\n"
        "print(json.dumps({'subject':str(m['subject']),'from':str(m['from']),"
        "'to':str(m['to'] or ''),'cc':str(m['cc'] or ''),'bcc':m['bcc'],"
        "'body':b.get_content() if b else None,'defects':len(m.defects),"
        "'attachments':[[a.get_filename(),a.get_content_type(),len(a.get_content())] "
        "for a in m.iter_attachments()]}))\n";
    // Written next to the captured mail with its extension replaced, and removed once the script
    // has run.
    auto file = fs::path(eml_path).replace_extension(".py");
    {
        std::ofstream out(file);
        out << script;
    }
    auto out = run_command("/usr/bin/python3 '" + file.string() + "' '" + eml_path + "'");
    fs::remove(file);
    auto parsed = json::parse(out, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << out;
    return parsed;
}

// Adds the send call and a row count to the outbox fixture. Sends are given the fixture's clock
// instead of the system's, so a test decides when a scheduled item falls due by moving that clock.
class ComposeLive : public OutboxCoreTest {
protected:
    ApiResult<SendResultDto> send(ComposeDto c, std::vector<AttachmentIn> files = {}) {
        return run(enqueue_mail(*core_, std::move(c), std::move(files), clock_.clock()));
    }
    // Counts the rows of all accounts. The database error is wrapped in a store error because the
    // work handed to db returns a StoreResult.
    std::int64_t outbox_rows() {
        return db([](store::Database& d) -> store::StoreResult<std::int64_t> {
            auto n = d.query_int("SELECT COUNT(*) FROM outbox");
            if (!n)
                return std::unexpected(store::StoreError(n.error()));
            return *n;
        });
    }
};

TEST_F(ComposeLive, SendsOverEachSecurityDirectlyAndThroughEachProxy) {
    struct Case {
        const char* security;
        const char* proxy; // "", "http" or "socks5"
    };
    // Unencrypted SMTP is tried on the direct route only; TLS and STARTTLS are tried on all three
    // routes.
    const Case cases[] = {{"tls", ""},           {"starttls", ""},     {"none", ""},
                          {"tls", "http"},       {"starttls", "http"}, {"tls", "socks5"},
                          {"starttls", "socks5"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.security) + " via " + (*c.proxy ? c.proxy : "direct"));
        // The proxy is set on each round, the direct ones too, because the setting stays in the
        // core and would otherwise carry over from the round before.
        if (std::string(c.proxy) == "http")
            ASSERT_TRUE(run(proxy_config_set(core_, {"custom", "http", test_env("HTTP_PROXY_HOST"),
                                                     test_env_port("HTTP_PROXY_PORT"),
                                                     test_env("HTTP_PROXY_USER"),
                                                     test_env("HTTP_PROXY_PASSWORD")})));
        else if (std::string(c.proxy) == "socks5")
            ASSERT_TRUE(run(proxy_config_set(
                core_, {"custom", "socks5", test_env("SOCKS_HOST"), test_env_port("SOCKS_PORT"),
                        test_env("SOCKS_USER"), test_env("SOCKS_PASSWORD")})));
        else
            ASSERT_TRUE(run(proxy_config_set(core_, {"none", "http", "", 0, {}, {}})));
        auto target = test_smtp(c.security);
        // A new account per round ties the round to its own security setting and its own Sent
        // folder. The marker, which goes into both the subject and the first recipient, picks this
        // round's message out of the server's captures.
        auto account = add_account_for(target);
        add_sent_folder(account);
        auto marker = unique_marker(c.security);
        const std::string to = "to+" + marker + "@example.org";
        // The body holds a line with a single dot, which would end an SMTP DATA block early if it
        // were not doubled in transit. The non-ASCII letters make sure that subject and body have
        // to be encoded.
        auto compose = form(account, {to}, "Über " + marker, "Grüße\r\n.\r\nend");
        compose.cc = {"cc@example.org"};
        compose.bcc = {"hidden@example.org"};
        auto result = send(compose);
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(result->state, "sent") << result->detail;
        // A positive id is the row of the copy in the Sent folder; without such a folder it is -1,
        // as in the attachment test.
        EXPECT_GT(result->message_row_id, 0);
        EXPECT_EQ(result->detail, "");

        auto captured = captured_with(marker);
        ASSERT_EQ(captured.size(), 1u);
        const auto& m = captured[0];
        EXPECT_EQ(m.listener, c.security == std::string("none") ? "plain" : c.security);
        EXPECT_EQ(m.auth_user, target.user);
        EXPECT_EQ(m.mail_from, target.user);
        // The envelope names To, Cc and Bcc in that order. The blind copy is delivered through the
        // envelope alone, which is why the message data is searched for its address further down
        // and must not have it.
        EXPECT_EQ(m.rcpt_tos,
                  (std::vector<std::string>{to, "cc@example.org", "hidden@example.org"}));
        // The header block byte for byte where it is fixed, and no Bcc.
        EXPECT_NE(m.data.find("\r\nTo: " + to + "\r\nCc: cc@example.org\r\n"), std::string::npos)
            << m.data;
        EXPECT_EQ(m.data.rfind("From: ", 0), 0u);
        EXPECT_EQ(m.data.find("hidden@example.org"), std::string::npos);
        EXPECT_EQ(m.data.find("Bcc"), std::string::npos);
        // The Ü cannot stand in a header as it is, so the subject must appear as a Base64 encoded
        // word.
        EXPECT_NE(m.data.find("\r\nSubject: =?utf-8?B?"), std::string::npos);
        EXPECT_NE(m.data.find("\r\nMIME-Version: 1.0\r\n"), std::string::npos);
        auto parsed = parsed_by_python(m.path.string());
        EXPECT_EQ(parsed["subject"], "Über " + marker);
        EXPECT_EQ(parsed["to"], to);
        EXPECT_EQ(parsed["cc"], "cc@example.org");
        EXPECT_TRUE(parsed["bcc"].is_null());
        EXPECT_EQ(parsed["defects"], 0);
        // An independent parser sees the body exactly as it was composed, so the dot line has been
        // doubled and restored correctly on the way.
        EXPECT_EQ(parsed["body"], "Grüße\r\n.\r\nend");

        auto row = item(result->outbox_id);
        EXPECT_EQ(row.state, store::OutboxState::Sent);
        // The outbox item points at the same Sent copy that the send result named.
        EXPECT_EQ(row.sent_message_id, result->message_row_id);
        EXPECT_EQ(row.recipients_json, "[\"" + to + R"(","cc@example.org","hidden@example.org"])");
        // The copy sent at once keeps the subject.
        auto copy = db([&](store::Database& d) {
            return store::get_message_record(d, result->message_row_id);
        });
        ASSERT_TRUE(copy);
        EXPECT_EQ(copy->subject, "Über " + marker);
    }
}

TEST_F(ComposeLive, AttachmentsArriveIntact) {
    auto account = add_account_for(test_smtp("tls"));
    auto marker = unique_marker("files");
    // The \xff byte makes this invalid as UTF-8, so treating the content as text anywhere on the
    // way would damage it.
    std::string pdf = "%PDF-1.4 \x01\x02\xff binary";
    // The first file's Base64 has line breaks around it, which have to be tolerated. The second
    // gives no media type and should come out as application/octet-stream.
    std::vector<AttachmentIn> files{
        {"报告.pdf", "application/pdf",
         "\r\n" +
             base64_encode(
                 ByteView(reinterpret_cast<const std::uint8_t*>(pdf.data()), pdf.size())) +
             "\n"},
        {"notes.txt", "", base64_encode(ByteView(reinterpret_cast<const std::uint8_t*>("hi"), 2))},
    };
    auto result = send(form(account, {"to@example.org"}, marker, "see files"), files);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->state, "sent");
    EXPECT_EQ(result->message_row_id, -1); // no Sent folder
    auto captured = captured_with(marker);
    ASSERT_EQ(captured.size(), 1u);
    auto parsed = parsed_by_python(captured[0].path.string());
    EXPECT_EQ(parsed["body"], "see files");
    // The lengths are those of the decoded files: 19 bytes for the PDF (nine characters up to the
    // first space, three raw bytes, seven more) and 2 for "hi".
    EXPECT_EQ(parsed["attachments"],
              json::parse(R"([["报告.pdf","application/pdf",)" + std::to_string(pdf.size()) +
                          R"(],["notes.txt","application/octet-stream",2]])"));
}

TEST_F(ComposeLive, BadInputIsRefusedBeforeAnythingIsStored) {
    // The account is valid and has a working server, so a refused mail is refused for its input
    // and not for want of somewhere to send it.
    auto account = add_account_for(test_smtp("tls"));
    std::vector<std::string> many;
    // Together with the one address in To this makes 10001, the number in the expected text, so
    // the limit of 500 applies to To, Cc and Bcc taken together.
    for (int i = 0; i < 10'000; ++i)
        many.push_back("r" + std::to_string(i) + "@example.org");
    struct Case {
        const char* what;
        ComposeDto compose;
        std::vector<AttachmentIn> files;
        std::string error;
    };
    // Starts from a form that would be accepted and changes one thing, so each refusal can be
    // traced to that change. Cases about attachments leave the form as it is.
    auto with = [&](auto change) {
        auto c = form(account, {"to@example.org"}, "s", "b");
        change(c);
        return c;
    };
    // In the Base64 case "aGk" lacks the padding of "aGk=", which is "hi"; the padded form is used
    // in the name case so that only the name is wrong there. The expected texts quote the bad
    // address back, line breaks included.
    std::vector<Case> cases{
        {"no recipients",
         with([](ComposeDto& c) { c.to.clear(); }),
         {},
         "配置缺失或非法: 至少需要一个收件人"},
        {"10,000 recipients",
         with([&](ComposeDto& c) { c.bcc = many; }),
         {},
         "配置缺失或非法: 收件人过多（10001 个，最多 500 个）"},
        {"display name form without an address",
         with([](ComposeDto& c) { c.cc = {"Bob <bob at example.org>"}; }),
         {},
         "配置缺失或非法: 收件人地址无效: Bob <bob at example.org>"},
        {"line break in address",
         with([](ComposeDto& c) { c.to = {"a@example.org\r\nRCPT TO:<x@evil.example>"}; }),
         {},
         "配置缺失或非法: 收件人地址无效: a@example.org\r\nRCPT TO:<x@evil.example>"},
        {"no domain",
         with([](ComposeDto& c) { c.to = {"someone@"}; }),
         {},
         "配置缺失或非法: 收件人地址无效: someone@"},
        {"subject header injection",
         with([](ComposeDto& c) { c.subject = "hi\r\nBcc: spy@evil.example"; }),
         {},
         "配置缺失或非法: 主题含换行或 NUL 字符"},
        {"attachment name injection",
         with([](ComposeDto&) {}),
         {{"a\r\nX: y.txt", "text/plain", "aGk="}},
         "配置缺失或非法: 附件名含换行或 NUL 字符"},
        {"invalid base64",
         with([](ComposeDto&) {}),
         {{"a.bin", "", "aGk"}},
         "配置缺失或非法: 附件 a.bin base64 解码失败: "},
        {"unknown account",
         with([](ComposeDto& c) { c.account_id = 999; }),
         {},
         "目标不存在: 账户 999"},
        {"unknown identity",
         with([](ComposeDto& c) { c.identity_id = 777; }),
         {},
         "目标不存在: 身份 777"},
    };
    for (auto& c : cases) {
        auto result = send(c.compose, c.files);
        ASSERT_FALSE(result) << c.what;
        // Compared just as far as the expected text goes, because the Base64 message continues
        // with the decoder's own reason.
        EXPECT_EQ(result.error().text().substr(0, c.error.size()), c.error) << c.what;
    }
    EXPECT_EQ(outbox_rows(), 0);
    // Nothing was written to the blob store either.
    EXPECT_FALSE(fs::exists(core_->blobs()->root() / std::to_string(account)));
}

TEST_F(ComposeLive, AMessageOverTheServersSizeIsAFailedAttempt) {
    auto account = add_account_for(test_smtp("tls"));
    // Over the server's SIZE (4 MiB); big enough to show the limit, small
    // enough to keep the test quick under the sanitizers.
    std::string big(12 * 1024 * 1024, '\0');
    std::vector<AttachmentIn> files{
        {"big.bin", "application/octet-stream",
         base64_encode(ByteView(reinterpret_cast<const std::uint8_t*>(big.data()), big.size()))}};
    // The raw buffer is no longer needed once it is encoded. clear() alone would keep its
    // capacity, so the shrink asks for the memory back before the send makes its own copies.
    big.clear();
    big.shrink_to_fit();
    auto result = send(form(account, {"to@example.org"}, unique_marker("big"), "b"), files);
    ASSERT_TRUE(result) << result.error().text();
    // Too large a message is handled like other failed attempts: the call itself succeeds, the
    // item stays in the outbox as retrying with one attempt counted, and no Sent copy is made. The
    // reason in the result is the one kept in the row.
    EXPECT_EQ(result->state, "retrying");
    EXPECT_EQ(result->message_row_id, -1);
    EXPECT_EQ(result->detail.rfind("超过服务器限制: ", 0), 0u) << result->detail;
    auto row = item(result->outbox_id);
    EXPECT_EQ(row.attempts, 1);
    EXPECT_EQ(row.last_error, result->detail);
}

TEST_F(ComposeLive, EncryptedMailOpensForEveryRecipientAndTheSenderButNamesNoBlindCopy) {
    auto target = test_smtp("tls");
    auto account = add_account_for(target);
    add_sent_folder(account);
    // The sender's own address is in the list too, because the Sent copy must stay readable to the
    // one who wrote it.
    const std::vector<std::string> people{"to@example.org", "cc@example.org", "hidden@example.org",
                                          target.user};
    std::map<std::string, json> keys;
    for (const auto& who : people) {
        // The test server's user name is not an address; its key is made for
        // one and stored under the account's.
        std::string key_email = who == target.user ? "sender@example.org" : who;
        keys[who] = node_peer(dir_, {{"op", "generate"}, {"email", key_email}, {"passphrase", ""}});
        // Encryption may use a subkey whose id differs from that of the primary key, so the peer
        // is asked for the id that will actually appear in the message.
        auto info = node_peer(dir_, {{"op", "inspect"}, {"publicKey", keys[who]["publicKey"]}});
        keys[who]["encryptionKeyId"] = info["encryptionKeyId"];
        std::string pub = keys[who]["publicKey"];
        std::string fpr = keys[who]["fingerprint"];
        db([&](store::Database& d) { return store::upsert_pgp_key(d, who, pub, fpr, "import"); });
    }
    auto marker = unique_marker("pgp");
    auto compose = form(account, {"TO@example.org"}, marker, "secret body " + marker);
    compose.cc = {"cc@example.org"};
    compose.bcc = {"hidden@example.org"};
    compose.encrypt = true;
    auto result = send(compose);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->state, "sent");
    // Counts To, Cc and Bcc. The sender's key is used as well but is not reckoned as a recipient.
    EXPECT_EQ(result->detail, "（端到端加密 3 收件人）");

    auto captured = captured_with(marker); // the subject stays outside
    ASSERT_EQ(captured.size(), 1u);
    const std::string& data = captured[0].data;
    EXPECT_EQ(data.find("secret body"), std::string::npos);
    EXPECT_NE(data.find("multipart/encrypted"), std::string::npos);
    // The armored block is taken out of the MIME message and turned back into binary packets,
    // since key ids can only be searched for in the binary form.
    auto armored = crypto::extract_pgp_message(data);
    ASSERT_TRUE(armored);
    auto packets = crypto::pgp::dearmor(*armored);
    ASSERT_TRUE(packets);
    // Turns two hex digits at a time into one byte, so "A1B2" becomes A1 B2, and looks for that
    // run in the packets. A session key packet carries its recipient's key id unencrypted, so
    // whoever holds the message could read it there.
    auto contains_key_id = [&](const std::string& hex) {
        Bytes id;
        for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
            id.push_back(std::uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
        return std::search(packets->data.begin(), packets->data.end(), id.begin(), id.end()) !=
               packets->data.end();
    };
    // The Cc id is the control: finding it shows that the search works, and so gives meaning to
    // the Bcc id not being found.
    EXPECT_TRUE(contains_key_id(keys["cc@example.org"]["encryptionKeyId"]));
    EXPECT_FALSE(contains_key_id(keys["hidden@example.org"]["encryptionKeyId"]));
    // The blind recipient is tried as well, so the missing id must not stop that key from opening
    // the message. The decrypted part repeats the subject but must not mention Bcc.
    for (const auto& who : people) {
        SCOPED_TRACE(who);
        auto opened = node_peer(dir_, {{"op", "decrypt"},
                                       {"secretKey", keys[who]["privateKey"]},
                                       {"passphrase", ""},
                                       {"message", *armored}});
        // A decryption that fails gives an empty text, and the search for the subject then reports
        // it under the name set by SCOPED_TRACE.
        std::string text = opened.value("data", "");
        EXPECT_NE(text.find("Subject: " + marker), std::string::npos);
        EXPECT_EQ(text.find("Bcc"), std::string::npos);
    }
}

TEST_F(ComposeLive, MissingKeysSendInPlainUnlessThePolicyRejects) {
    auto account = add_account_for(test_smtp("tls"));
    auto marker = unique_marker("nokey");
    auto compose = form(account, {" Nobody@Example.org"}, marker, "plain " + marker);
    compose.encrypt = true;
    compose.to = {"Nobody@Example.org"};
    // A time one second ahead keeps the item in the outbox, so this test sees what was decided
    // about encryption without a delivery taking place.
    compose.scheduled_at = clock_.get() + 1000;
    auto scheduled = send(compose);
    ASSERT_TRUE(scheduled) << scheduled.error().text();
    // Under the default policy the mail is accepted for plain sending, and the detail says so
    // after the schedule. The address without a key is reported in lower case, whatever the form
    // had.
    EXPECT_EQ(scheduled->detail, "已定时（epoch ms " + std::to_string(clock_.get() + 1000) +
                                     "），process_outbox 到点投递（明文发送：nobody@example.org "
                                     "无公钥）");
    // The policy is read from the store when a mail is enqueued, so the very same form is refused
    // from here on.
    db([](store::Database& d) { return store::set_meta(d, "pgp.missing_key_policy", "reject"); });
    auto refused = send(compose);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              "配置缺失或非法: PGP 缺钥拒绝（策略 reject）：以下收件人无公钥 "
              "→ nobody@example.org");
    // The one row is the mail accepted earlier; the refusal added none.
    EXPECT_EQ(outbox_rows(), 1);
}

TEST_F(ComposeLive, ScheduledSendsGoOutAtTheirTimeFromTheTimer) {
    auto account = add_account_for(test_smtp("tls"));
    auto marker = unique_marker("scheduled");
    auto compose = form(account, {"to@example.org"}, marker, "later");
    // One hour ahead on the test clock, so the item cannot fall due by real time passing.
    compose.scheduled_at = clock_.get() + 3'600'000;
    auto queued = send(compose);
    ASSERT_TRUE(queued) << queued.error().text();
    EXPECT_EQ(queued->state, "queued");
    EXPECT_EQ(queued->message_row_id, -1);

    // The timer on a runtime of its own, as the commands' runtime would run
    // it, ticking fast; the clock decides when the item is due.
    AsyncRuntime timer_runtime(1, 1);
    // The timer gets a weak reference, so it does not keep the core alive by itself; once the core
    // is gone, lock() gives it a null pointer.
    std::weak_ptr<AppCore> weak = core_;
    asio::co_spawn(timer_runtime.executor(),
                   outbox_timer([weak] { return weak.lock(); },
                                {std::chrono::milliseconds(20), clock_.clock()}),
                   asio::detached);
    // At 20 ms a tick this allows around fifteen ticks, and none of them may send an item whose
    // time has not come.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(item(queued->outbox_id).state, store::OutboxState::Queued);
    EXPECT_TRUE(captured_with(marker).empty());
    // Moves the clock by exactly the delay, to the scheduled time itself, so an item counts as due
    // at that moment and not only after it.
    clock_.advance(3'600'000);
    // Waits for up to ten seconds (500 times 20 ms) but ends as soon as the item is sent.
    for (int i = 0; i < 500 && item(queued->outbox_id).state != store::OutboxState::Sent; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Stopped before the final checks, so no tick can still change the row or send again while
    // they look.
    timer_runtime.shutdown();
    EXPECT_EQ(item(queued->outbox_id).state, store::OutboxState::Sent);
    EXPECT_EQ(captured_with(marker).size(), 1u);
}

TEST_F(ComposeLive, OverlappingRunsSendEachItemOnce) {
    // The server's slowness keeps a send open long enough for the other runs to start while it is
    // in progress.
    SlowSmtp server(400);
    auto account = add_account_for(server.target());
    std::vector<std::int64_t> ids;
    for (int i = 0; i < 3; ++i) {
        auto c = form(account, {"to@example.org"}, "overlap " + std::to_string(i), "b");
        c.scheduled_at = 0; // due at once, left to the runs
        auto r = send(c);
        ASSERT_TRUE(r) << r.error().text();
        ids.push_back(r->outbox_id);
    }
    // Three runs over the same account at once. Each item must be claimed by one of them before it
    // is sent, otherwise two runs could pick up the same row.
    auto first = core_->runtime().spawn(process_outbox(*core_, account, -1, clock_.clock()));
    auto second = core_->runtime().spawn(process_outbox(*core_, account, -1, clock_.clock()));
    auto third = core_->runtime().spawn(process_outbox(*core_, account, -1, clock_.clock()));
    // How the items are divided among the runs is left open; only the sum is fixed. Items
    // attempted twice would bring it above 3.
    std::int64_t attempted = 0;
    for (auto* f : {&first, &second, &third}) {
        auto count = f->get();
        ASSERT_TRUE(count) << count.error().text();
        attempted += *count;
    }
    EXPECT_EQ(attempted, 3);
    auto sent = server.messages();
    ASSERT_EQ(sent.size(), 3u);
    // The server's view is checked per subject, because a total of three could also hide one mail
    // sent twice and another not at all.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(std::count_if(sent.begin(), sent.end(),
                                [&](const std::string& m) {
                                    return m.find("Subject: overlap " + std::to_string(i) +
                                                  "\r\n") != std::string::npos;
                                }),
                  1);
    for (auto id : ids) {
        EXPECT_EQ(item(id).state, store::OutboxState::Sent);
        // One attempt each shows that the runs which lost an item did not count a try against it.
        EXPECT_EQ(item(id).attempts, 1);
    }
}

TEST_F(ComposeLive, CancelAndRetryAgainstARunningSend) {
    SlowSmtp server(1500);
    auto account = add_account_for(server.target());
    auto c = form(account, {"to@example.org"}, "in flight", "b");
    // An hour ahead, so the item is started by the explicit retry and by nothing else.
    c.scheduled_at = clock_.get() + 3'600'000;
    auto queued = send(c);
    ASSERT_TRUE(queued) << queued.error().text();
    // "Send now" on a scheduled item, and a cancel while it is being sent:
    // the cancel loses and says why.
    auto retry =
        core_->runtime().spawn(retry_outbox_item(*core_, queued->outbox_id, clock_.clock()));
    // Waits up to five seconds until the server is receiving the message. Only then is the item
    // sure to be in the sending state that the cancel and the second retry have to meet.
    for (int i = 0; i < 500 && !server.data_started(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    auto cancelled = run(cancel_outbox_item(*core_, queued->outbox_id));
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().text(),
              "配置缺失或非法: 状态 sending 不可取消（SMTP 已投递不可撤回）");
    // A second retry must be refused too, since it would deliver the same mail twice.
    auto again = run(retry_outbox_item(*core_, queued->outbox_id, clock_.clock()));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "配置缺失或非法: 状态 sending 不可重试（仅排队/重试中可重试）");
    // Waits for the first retry, which the two refused calls must not have disturbed: it ends as
    // sent, and the server has one message.
    auto result = retry.get();
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(result->state, "sent");
    EXPECT_EQ(result->detail, "");
    EXPECT_EQ(server.messages().size(), 1u);

    // A waiting item is withdrawn and then refused by both.
    auto later = send(c);
    ASSERT_TRUE(later);
    ASSERT_TRUE(run(cancel_outbox_item(*core_, later->outbox_id)));
    auto withdrawn = item(later->outbox_id);
    // A withdrawn item is kept as Failed with a fixed text instead of being deleted, and its
    // scheduled time is left as it was.
    EXPECT_EQ(withdrawn.state, store::OutboxState::Failed);
    EXPECT_EQ(withdrawn.last_error, kCancelledText);
    EXPECT_EQ(withdrawn.scheduled_at, c.scheduled_at);
    EXPECT_EQ(run(cancel_outbox_item(*core_, later->outbox_id)).error().text(),
              "配置缺失或非法: 状态 failed 不可取消（SMTP 已投递不可撤回）");
    EXPECT_EQ(run(retry_outbox_item(*core_, later->outbox_id, clock_.clock())).error().text(),
              "配置缺失或非法: 状态 failed 不可重试（仅排队/重试中可重试）");
    EXPECT_EQ(run(cancel_outbox_item(*core_, 98765)).error().text(), "目标不存在: outbox 98765");
    EXPECT_EQ(run(get_outbox_item(*core_, 98765)).error().text(), "目标不存在: outbox 98765");

    auto listed = run(list_outbox(*core_, account, 0, -1));
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 2u);
    // The newest item comes first.
    EXPECT_EQ((*listed)[0].id, later->outbox_id);
    EXPECT_EQ((*listed)[0].recipients, (std::vector<std::string>{"to@example.org"}));
    EXPECT_EQ(run(list_outbox_count(*core_, account)).value(), 2);
    // Skipping two of two rows gives an empty list and not an error. In the call above, -1 as the
    // limit means no limit.
    EXPECT_TRUE(run(list_outbox(*core_, account, 2, 10)).value().empty());
}

TEST_F(ComposeLive, AnAnswerNamesTheConversationItAnswers) {
    auto account = add_account_for(test_smtp("tls"));
    auto other = add_account_for(test_smtp("tls"), "other@example.org");
    add_sent_folder(account);
    // Stores a received message with the ids as the store keeps them.
    std::int64_t next_uid = 1;
    // Reuses the owner's INBOX when there is one and creates it otherwise. The ids are written
    // just as they are passed, with or without angle brackets, because the cases depend on that
    // difference.
    auto stored = [&](std::int64_t owner, std::string message_id,
                      std::optional<std::string> in_reply_to, std::optional<std::string> refs) {
        // Counted across both accounts, so uuid and subject differ for each message.
        const std::int64_t uid = next_uid++;
        return db([&](store::Database& d) -> store::StoreResult<std::int64_t> {
            auto folder = d.query_optional(
                "SELECT id FROM folder WHERE account_id = ?1 AND remote_name = 'INBOX'",
                [](store::Statement& s) { return s.int64(0); }, owner);
            if (!folder)
                return std::unexpected(store::StoreError(folder.error()));
            std::int64_t folder_id = 0;
            if (*folder) {
                folder_id = **folder;
            } else {
                auto made = store::insert_folder(d, owner, "INBOX", "INBOX", std::nullopt);
                if (!made)
                    return std::unexpected(made.error());
                folder_id = *made;
            }
            store::NewMessage m;
            m.uuid = "answered-" + std::to_string(uid);
            m.account_id = owner;
            m.folder_id = folder_id;
            m.uid = uid;
            m.uidvalidity = 1;
            m.message_id = message_id;
            m.in_reply_to = in_reply_to;
            m.refs = refs;
            m.subject = "question " + std::to_string(uid);
            m.from_text = "asker@example.org";
            auto outcome = store::upsert_message(d, m);
            if (!outcome)
                return std::unexpected(outcome.error());
            return outcome->id;
        });
    };
    // A JSON list of forty ids, r0 to r39, as a long conversation would leave in the row.
    std::string many = "[";
    for (int i = 0; i < 40; ++i)
        many += (i ? ",\"<r" : "\"<r") + std::to_string(i) + "@x.example>\"";
    many += "]";
    // Of those, r0 and the last eighteen, r22 to r39, are expected to remain. With the answered
    // message's own id at the end the header has twenty ids; r1 to r21 are dropped from the
    // middle.
    std::string kept = "<r0@x.example>";
    for (int i = 22; i < 40; ++i)
        kept += " <r" + std::to_string(i) + "@x.example>";

    struct Case {
        const char* what;
        std::int64_t answered;
        // The header lines expected, or empty for none.
        std::string in_reply_to, references;
        // Whether the copy in the Sent folder joins the answered message's
        // conversation here (ids stored as the server gives them).
        bool joins = false;
    };
    const Case cases[] = {
        {"ids as a server's envelope gives them",
         stored(account, "<p1@x.example>", "<q1@x.example>", std::nullopt), "<p1@x.example>",
         "<q1@x.example> <p1@x.example>", true},
        {"ids as an imported file's headers were read",
         stored(account, "p2@x.example", "b@x.example", R"(["a@x.example","b@x.example"])"),
         "<p2@x.example>", "<a@x.example> <b@x.example> <p2@x.example>"},
        {"ids that are none, and repeats, are left out",
         stored(account, "<p3@x.example>", std::nullopt,
                R"(["<a@x.example>","two words@x","a@x.example","<p3@x.example>",7])"),
         "<p3@x.example>", "<a@x.example> <p3@x.example>", true},
        {"a long conversation keeps its first id and its latest",
         stored(account, "<p4@x.example>", std::nullopt, many), "<p4@x.example>",
         kept + " <p4@x.example>"},
        {"a message without an id", stored(account, "", "<q5@x.example>", std::nullopt), "", ""},
        {"another account's message: answered from another of the user's addresses",
         stored(other, "<p6@x.example>", std::nullopt, std::nullopt), "<p6@x.example>",
         "<p6@x.example>"},
        {"a message no longer stored", 987654, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto marker = unique_marker("answer");
        auto compose = form(account, {"asker@example.org"}, "Re: " + marker, "answer");
        compose.in_reply_to = c.answered;
        auto result = send(compose);
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(result->state, "sent") << result->detail;
        auto captured = captured_with(marker);
        ASSERT_EQ(captured.size(), 1u);
        const std::string& data = captured[0].data;
        // The two extra characters keep the CRLF of the last header line, so the searches below
        // can demand a line break on both sides wherever the header stands.
        const std::string head = data.substr(0, data.find("\r\n\r\n") + 2);
        // An answer to a message without an id, or one no longer stored, is still sent, but as a
        // mail that starts its own conversation: both headers are absent, not empty.
        if (c.in_reply_to.empty()) {
            EXPECT_EQ(head.find("In-Reply-To:"), std::string::npos) << head;
            EXPECT_EQ(head.find("References:"), std::string::npos) << head;
        } else {
            EXPECT_NE(head.find("\r\nIn-Reply-To: " + c.in_reply_to + "\r\n"), std::string::npos)
                << head;
            EXPECT_NE(head.find("\r\nReferences: " + c.references + "\r\n"), std::string::npos)
                << head;
        }
        // Compares the thread of the Sent copy with that of the answered message.
        if (c.joins) {
            auto thread_of = [&](std::int64_t id) {
                return db([id](store::Database& d) -> store::StoreResult<std::int64_t> {
                    auto thread = d.query_int("SELECT thread_id FROM message WHERE id = ?1", id);
                    if (!thread)
                        return std::unexpected(store::StoreError(thread.error()));
                    return *thread;
                });
            };
            // Checked first, because -1 would mean that there is no Sent copy whose thread could
            // be looked up.
            ASSERT_GT(result->message_row_id, 0);
            EXPECT_EQ(thread_of(result->message_row_id), thread_of(c.answered));
        }
    }
}

TEST_F(ComposeLive, DraftsKeepTheFormAsItIs) {
    auto account = add_account_for(test_smtp("tls"));
    auto c = form(account, {"a@example.org", "b@example.org"}, "draft", "half written");
    c.cc = {"c@example.org"};
    auto first = run(save_draft(*core_, c));
    // Saving the same form again makes a second draft; it does not update the first.
    auto second = run(save_draft(*core_, c));
    ASSERT_TRUE(first && second);
    EXPECT_NE(*first, *second);
    // A subject that was not given differs from an empty one, and a draft may lack recipients,
    // which a send would refuse.
    c.subject.reset();
    c.to.clear();
    auto third = run(save_draft(*core_, c));
    ASSERT_TRUE(third);
    struct Row {
        std::optional<std::string> subject;
        std::string body_ref;
        std::string recipients;
    };
    auto row = [&](std::int64_t id) {
        return db([id](store::Database& d) -> store::StoreResult<Row> {
            auto r = d.query_optional(
                "SELECT subject, body_ref, recipients_json FROM draft WHERE id = ?1",
                [](store::Statement& s) -> store::DbResult<Row> {
                    return Row{s.opt_text(0).value(), s.text(1).value(), s.text(2).value()};
                },
                id);
            // A failed query and a missing row both end as a store error, so the helper does not
            // dereference an absent value.
            if (!r || !*r)
                return std::unexpected(store::StoreError::not_found("draft"));
            return **r;
        });
    };
    auto a = row(*first);
    auto b = row(*second);
    auto none = row(*third);
    EXPECT_EQ(a.subject, "draft");
    // Holds the To addresses; the Cc address of the form does not appear in this column.
    EXPECT_EQ(a.recipients, R"(["a@example.org","b@example.org"])");
    // Two drafts with the same body share one stored blob, so removing it for one of them would
    // take it from the other.
    EXPECT_EQ(a.body_ref, b.body_ref);
    auto body = core_->blobs()->read_blob(a.body_ref);
    ASSERT_TRUE(body);
    EXPECT_EQ(std::string(body->begin(), body->end()), "half written");
    EXPECT_EQ(none.subject, std::nullopt);
    EXPECT_EQ(none.recipients, "[]");

    // No account has this id. Where enqueue_mail reports a missing account as not found, the draft
    // is turned down by the store, so the error keeps the store kind.
    c.account_id = 4242;
    auto refused = run(save_draft(*core_, c));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().is_store());
}

} // namespace
} // namespace orvan::api::testing
