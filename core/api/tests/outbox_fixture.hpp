#pragma once

// An in-memory core with accounts that send through the loopback test SMTP
// server (or a server of the test's own), and helpers to look at the outbox.

#include "api/accounts.hpp"
#include "api/core.hpp"
#include "api/open.hpp"
#include "api/outbox.hpp"
#include "protocol/tls.hpp"
#include "store/folders.hpp"
#include "store/outbox.hpp"
#include "tests/support/test_env.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace orvan::api::testing {

namespace fs = std::filesystem;
using orvan::testing::test_env;
using orvan::testing::test_env_port;

// A clock the test moves by hand.
struct ManualClock {
    std::shared_ptr<std::atomic<std::int64_t>> now =
        std::make_shared<std::atomic<std::int64_t>>(1'800'000'000'000);
    Clock clock() const {
        return [now = now] { return now->load(); };
    }
    void advance(std::int64_t ms) { *now += ms; }
    std::int64_t get() const { return now->load(); }
};

inline std::string read_text_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct SmtpTarget {
    std::string host;
    std::int64_t port = 0;
    std::string security; // "tls", "starttls" or "none"
    std::string user;
    std::string password;
};

inline SmtpTarget test_smtp(const std::string& security = "tls") {
    std::string port_key = security == "tls"        ? "SMTPS_PORT"
                           : security == "starttls" ? "SMTP_STARTTLS_PORT"
                                                    : "SMTP_PLAIN_PORT";
    return {test_env("SMTP_HOST"), test_env_port(port_key), security, test_env("SMTP_USER"),
            test_env("SMTP_PASSWORD")};
}

class OutboxCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(
            protocol::testing::add_trust_anchor_pem(read_text_file(test_env("ORVAN_TEST_CA"))));
        auto templ = (fs::temp_directory_path() / "orvan-outbox-XXXXXX").string();
        dir_ = ::mkdtemp(templ.data());
        auto opened = open_ephemeral_core(dir_);
        ASSERT_TRUE(opened) << opened.error().text();
        core_ = std::move(*opened);
    }
    void TearDown() override {
        core_.reset();
        std::error_code ec;
        fs::remove_all(dir_, ec);
        protocol::testing::clear_extra_trust_anchors();
    }
    template <class T> T run(asio::awaitable<T> task) {
        return core_->runtime().block_on(std::move(task));
    }
    template <class F> auto db(F work) {
        auto result = run(run_db_step(*core_, std::move(work)));
        EXPECT_TRUE(result) << result.error().text();
        return std::move(*result);
    }
    std::int64_t add_account_for(const SmtpTarget& smtp, const std::string& email = {}) {
        AccountConfigDto cfg;
        cfg.provider = "imap";
        cfg.auth_type = "password";
        cfg.email = email.empty() ? smtp.user : email;
        cfg.imap_host = "127.0.0.1";
        cfg.imap_port = 993; // never contacted here
        cfg.imap_security = "tls";
        cfg.smtp_host = smtp.host;
        cfg.smtp_port = smtp.port;
        cfg.smtp_security = smtp.security;
        cfg.sync_window_days = 30;
        auto id = run(add_account(core_, cfg, smtp.password));
        EXPECT_TRUE(id) << id.error().text();
        return id ? *id : 0;
    }
    // A Sent folder for the account's local copies.
    std::int64_t add_sent_folder(std::int64_t account, std::int64_t uidvalidity = 7) {
        return db([account, uidvalidity](store::Database& d) -> store::StoreResult<std::int64_t> {
            auto id = store::insert_folder(d, account, "Sent", "Sent", std::nullopt);
            if (!id)
                return id;
            if (auto r =
                    store::set_folder_special_use(d, *id, store::SpecialUse::Sent, std::nullopt);
                !r)
                return std::unexpected(r.error());
            if (auto r =
                    d.execute("UPDATE folder SET uidvalidity = ?2 WHERE id = ?1", *id, uidvalidity);
                !r)
                return std::unexpected(store::StoreError(r.error()));
            return *id;
        });
    }
    // Stores a message as a queued outbox item, as composing does.
    std::int64_t queue_raw(std::int64_t account, const std::string& raw,
                           const std::string& recipients_json,
                           std::optional<std::int64_t> scheduled = std::nullopt) {
        auto ref = core_->blobs()->write_blob(account, as_bytes(raw));
        EXPECT_TRUE(ref) << ref.error().text();
        return db([&](store::Database& d) {
            return store::insert_outbox_item(d, account, std::nullopt, *ref, recipients_json,
                                             scheduled);
        });
    }
    store::OutboxItem item(std::int64_t id) {
        auto found = db([id](store::Database& d) { return store::find_outbox_item(d, id); });
        EXPECT_TRUE(found.has_value());
        return found.value_or(store::OutboxItem{});
    }
    static ByteView as_bytes(const std::string& s) {
        return ByteView(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
    }

    fs::path dir_;
    std::shared_ptr<AppCore> core_;
    ManualClock clock_;
};

// A unique marker per test run, so a test finds its own captured mail among
// the messages of tests running beside it.
inline std::string unique_marker(const std::string& what) {
    static std::atomic<int> counter{0};
    return what + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++) + "-" +
           std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
}

inline std::vector<orvan::testing::CapturedMessage> captured_with(const std::string& marker) {
    std::vector<orvan::testing::CapturedMessage> out;
    for (auto& m : orvan::testing::captured_smtp_messages())
        if (m.data.find(marker) != std::string::npos)
            out.push_back(std::move(m));
    return out;
}

} // namespace orvan::api::testing
