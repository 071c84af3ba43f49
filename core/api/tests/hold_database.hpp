#pragma once

// Stops a synchronisation right after "Started", for as long as a test
// wants: when the run reads the account's secret (its last step before it
// connects), a thread of the test's takes the database, so the engine waits
// at its first database step after logging in. Cancel requests, second runs
// and deletions can then be made at a known point.

#include "api/core.hpp"
#include "crypto/credential_store.hpp"
#include "sync/db_handle.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

namespace orvan::api::testing {

class HoldDatabaseAtSecret final : public crypto::CredentialStore {
public:
    // Puts itself in front of the core's credential store.
    static std::shared_ptr<HoldDatabaseAtSecret> install(AppCore& core) {
        auto hold = std::shared_ptr<HoldDatabaseAtSecret>(
            new HoldDatabaseAtSecret(core.keystore_in_force(), core.db()));
        core.replace_keystore(hold, core.current_keystore_kind());
        return hold;
    }
    ~HoldDatabaseAtSecret() override {
        armed_ = false;
        release();
    }

    // The next secret read takes the database.
    void arm() {
        release_ = std::promise<void>();
        armed_ = true;
    }
    // Gives the database back; nothing when it is not held.
    void release() {
        if (!holder_.joinable())
            return;
        release_.set_value();
        holder_.join();
    }

    asio::awaitable<crypto::CryptoResult<SecretBytes>> get(std::string cred_ref) override {
        if (armed_.exchange(false)) {
            std::promise<void> taken;
            auto taken_future = taken.get_future();
            holder_ = std::thread([db = db_, &taken, released = release_.get_future()]() mutable {
                auto lock = sync::lock_db(*db);
                taken.set_value();
                // Bounded: a test that fails before releasing must not hang.
                released.wait_for(std::chrono::seconds(60));
            });
            taken_future.wait();
        }
        co_return co_await inner_->get(std::move(cred_ref));
    }
    asio::awaitable<crypto::CryptoResult<void>> put(std::string cred_ref,
                                                    SecretBytes secret) override {
        co_return co_await inner_->put(std::move(cred_ref), std::move(secret));
    }
    asio::awaitable<crypto::CryptoResult<void>> remove(std::string cred_ref) override {
        co_return co_await inner_->remove(std::move(cred_ref));
    }

private:
    HoldDatabaseAtSecret(std::shared_ptr<crypto::CredentialStore> inner, sync::DatabaseHandle db)
        : inner_(std::move(inner)), db_(std::move(db)) {}

    std::shared_ptr<crypto::CredentialStore> inner_;
    sync::DatabaseHandle db_;
    std::atomic<bool> armed_{false};
    std::promise<void> release_;
    std::thread holder_;
};

} // namespace orvan::api::testing
