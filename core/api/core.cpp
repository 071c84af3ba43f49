/*
 * Holds what commands share once the store is open: the credential store, the proxy setting, the
 * cancel flags of running synchronisations and the slot for the core itself. Secrets pass through
 * two layers: an async gate, which ordinary operations share and a change of credential mode takes
 * alone, and a mutex that guards just the pointer to the store in force. The guarded view and the
 * core own the keystore cell jointly, so a view kept by a caller still has its cell after the core
 * is gone.
 */
#include "api/core.hpp"

#include "crypto/credential_store.hpp"

#include <algorithm>

namespace orvan::api {

// `gate` is held across suspensions, for a whole store operation; `mutex` covers only copying or
// swapping the pointer and is never held over a co_await.
struct AppCore::KeystoreCell {
    std::shared_ptr<crypto::CredentialStore> current() const {
        std::shared_lock lock(mutex);
        return store;
    }

    AsyncGate gate;
    mutable std::shared_mutex mutex;
    std::shared_ptr<crypto::CredentialStore> store;
};

class AppCore::GuardedStore final : public crypto::CredentialStore {
public:
    explicit GuardedStore(std::shared_ptr<KeystoreCell> cell) : cell_(std::move(cell)) {}

    asio::awaitable<crypto::CryptoResult<SecretBytes>> get(std::string cred_ref) override {
        // The pass must come before the pointer: a store read first could be replaced while this
        // call waits at the gate. Both locals stay in the coroutine frame until the inner call
        // ends, so the store can neither be swapped nor destroyed under it.
        auto pass = co_await cell_->gate.shared();
        auto store = cell_->current();
        co_return co_await store->get(std::move(cred_ref));
    }
    asio::awaitable<crypto::CryptoResult<void>> put(std::string cred_ref,
                                                    SecretBytes secret) override {
        auto pass = co_await cell_->gate.shared();
        auto store = cell_->current();
        co_return co_await store->put(std::move(cred_ref), std::move(secret));
    }
    asio::awaitable<crypto::CryptoResult<void>> remove(std::string cred_ref) override {
        auto pass = co_await cell_->gate.shared();
        auto store = cell_->current();
        co_return co_await store->remove(std::move(cred_ref));
    }

private:
    std::shared_ptr<KeystoreCell> cell_;
};

std::shared_ptr<AppCore> AppCore::create(Parts parts) {
    // The constructor is private, so std::make_shared could not reach it.
    return std::shared_ptr<AppCore>(new AppCore(std::move(parts)));
}

// Members are initialised in the header's order of declaration: `keystore_` must stay declared
// before `guarded_`, which is built from it.
AppCore::AppCore(Parts parts)
    : data_dir_(std::move(parts.data_dir)), db_path_(std::move(parts.db_path)),
      db_key_(std::move(parts.db_key)), db_(std::move(parts.db)), blobs_(std::move(parts.blobs)),
      keystore_(std::make_shared<KeystoreCell>()),
      guarded_(std::make_shared<GuardedStore>(keystore_)),
      keystore_kind_(std::move(parts.keystore_kind)), proxy_(std::move(parts.proxy)),
      proxy_fault_(std::move(parts.proxy_fault)), runtime_(std::move(parts.runtime)) {
    keystore_->store = std::move(parts.keystore);
}

AppCore::~AppCore() {
    // Tasks still queued on the runtime may hold the connection or the
    // stores: end them before the fields they use go.
    if (runtime_)
        runtime_->shutdown();
}

std::string AppCore::current_keystore_kind() const {
    std::shared_lock lock(keystore_kind_lock_);
    return keystore_kind_;
}

std::shared_ptr<crypto::CredentialStore> AppCore::current_credential_store() const {
    return guarded_;
}

std::shared_ptr<crypto::CredentialStore> AppCore::keystore_in_force() const {
    return keystore_->current();
}

asio::awaitable<AsyncGate::Pass> AppCore::hold_keystore() {
    // The holder must work on keystore_in_force(): a call through the guarded view would wait for
    // the very pass its caller holds.
    co_return co_await keystore_->gate.exclusive();
}

asio::awaitable<AppCore::KeystoreUse> AppCore::use_keystore() {
    auto pass = co_await keystore_->gate.shared();
    auto store = keystore_->current();
    co_return KeystoreUse(std::move(pass), std::move(store));
}

void AppCore::replace_keystore(std::shared_ptr<crypto::CredentialStore> store, std::string kind) {
    std::shared_ptr<crypto::CredentialStore> old;
    {
        // Both locks are held before either value changes, so a reader that has seen the new kind
        // cannot then get the old store, nor the reverse.
        std::unique_lock store_lock(keystore_->mutex);
        std::unique_lock kind_lock(keystore_kind_lock_);
        old = std::exchange(keystore_->store, std::move(store));
        keystore_kind_ = std::move(kind);
    }
    // `old` ends here, outside the locks: its wiping must not hold readers up.
}

ApiResult<std::array<std::uint8_t, 32>> AppCore::check_db_key_length() const {
    std::array<std::uint8_t, 32> key{};
    // The copy below reads exactly 32 bytes: a shorter key would be read past its end and a longer
    // one cut without notice.
    if (db_key_.size() != key.size())
        return std::unexpected(ApiError::crypto("db_key 长度异常（非 32 字节）"));
    std::copy_n(db_key_.data(), key.size(), key.begin());
    return key;
}

protocol::ProxyConfig AppCore::current_proxy() const {
    std::shared_lock lock(proxy_lock_);
    return proxy_;
}

std::optional<std::string> AppCore::current_proxy_fault() const {
    std::shared_lock lock(proxy_lock_);
    return proxy_fault_;
}

void AppCore::replace_proxy(protocol::ProxyConfig proxy) {
    std::unique_lock lock(proxy_lock_);
    proxy_ = std::move(proxy);
    // Cleared under the same lock, so a caller that finds no fault and then asks for the proxy
    // gets the new setting.
    proxy_fault_.reset();
}

bool AppCore::request_sync_cancel(std::int64_t account_id) {
    return running_syncs_.request_cancel(account_id);
}

ApiResult<sync::CancelFlag> CancelRegistry::insert(AppCore& core, std::int64_t account_id) {
    auto flag = sync::new_cancel_flag();
    core.running_syncs().put(account_id, flag);
    return flag;
}

void CancelRegistry::remove(AppCore& core, std::int64_t account_id, const sync::CancelFlag& flag) {
    core.running_syncs().remove(account_id, flag);
}

std::shared_ptr<AppCore> CoreSlot::get() const {
    std::lock_guard lock(mutex_);
    return core_;
}

// Offering null to an empty slot answers true yet leaves it empty, so a later offer can still fill
// it.
bool CoreSlot::offer(std::shared_ptr<AppCore> core) {
    std::unique_lock lock(mutex_);
    if (core_) {
        lock.unlock();
        // Released outside the lock: its runtime joins threads.
        core.reset();
        return false;
    }
    core_ = std::move(core);
    return true;
}

std::expected<std::shared_ptr<AppCore>, std::string> require_core(const CoreSlot& slot) {
    if (auto core = slot.get())
        return core;
    return std::unexpected(std::string(kCoreNotReadyText));
}

namespace detail {
// `error` must not be null, which std::rethrow_exception does not allow; rethrowing is how the
// text inside is reached.
std::string exception_text(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "task panicked";
    }
}
} // namespace detail

} // namespace orvan::api
