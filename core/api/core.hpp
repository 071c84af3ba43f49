#pragma once

// The application core: the one object every command works on once the store
// is open, its locks, the database step commands run store work through, and
// the slot the core is put into once.

#include "api/api_error.hpp"
#include "api/sync_runs.hpp"
#include "common/async_gate.hpp"
#include "common/async_runtime.hpp"
#include "common/secret.hpp"
#include "protocol/proxy_config.hpp"
#include "store/blob_store.hpp"
#include "sync/cancel_registry.hpp"
#include "sync/db_handle.hpp"

#include <array>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <type_traits>

namespace orvan::crypto {
class CredentialStore;
}

namespace orvan::api {

// Keystore kinds as the core reports them.
inline constexpr const char* kKeystoreDpapi = "windows-dpapi";
inline constexpr const char* kKeystorePortable = "portable-master-password";
inline constexpr const char* kKeystoreEphemeral = "ephemeral";

class AppCore {
public:
    // Everything an opening has built, handed over whole.
    struct Parts {
        std::filesystem::path data_dir{};
        // The database file; empty for the in-memory database.
        std::filesystem::path db_path{};
        SecretBytes db_key{};
        std::shared_ptr<AsyncRuntime> runtime{};
        sync::DatabaseHandle db{};
        std::shared_ptr<store::BlobStore> blobs{};
        std::shared_ptr<crypto::CredentialStore> keystore{};
        std::string keystore_kind{};
        protocol::ProxyConfig proxy{};
        // Why "proxy.json" could not be used, when it exists but is damaged.
        std::optional<std::string> proxy_fault{};
    };

    static std::shared_ptr<AppCore> create(Parts parts);
    ~AppCore();
    AppCore(const AppCore&) = delete;
    AppCore& operator=(const AppCore&) = delete;

    const std::filesystem::path& data_dir() const { return data_dir_; }
    // The database file; empty for the in-memory database.
    const std::filesystem::path& db_path() const { return db_path_; }
    // The core's own runtime: one network worker (open.cpp says why) and a
    // blocking pool for the database steps. The last reference to the core
    // must not be dropped on one of its workers: the runtime joins them.
    AsyncRuntime& runtime() const { return *runtime_; }
    const std::shared_ptr<AsyncRuntime>& runtime_handle() const { return runtime_; }
    // The process's one connection behind its mutex, shared with the
    // synchronisation engine.
    const sync::DatabaseHandle& db() const { return db_; }
    const std::shared_ptr<store::BlobStore>& blobs() const { return blobs_; }

    // A copy of the keystore kind, taken under its read lock.
    std::string current_keystore_kind() const;
    // The credential store every command reads and writes secrets through.
    // Each of its operations waits while a change of credential mode holds
    // the keystore (hold_keystore) and then goes to the store in force at
    // that moment, so no secret is written into a store about to be
    // replaced.
    std::shared_ptr<crypto::CredentialStore> current_credential_store() const;
    // The store in force itself, for the change of credential mode, which
    // reads it while it holds the keystore.
    std::shared_ptr<crypto::CredentialStore> keystore_in_force() const;
    // Keeps every other use of the credential store waiting until the pass
    // is released; taken by the changes of credential mode, one at a time.
    asio::awaitable<AsyncGate::Pass> hold_keystore();
    // The store in force, kept in force while the pass lives: for work that
    // writes a secret and the row naming it, which a change of credential
    // mode must see both or neither of. Use this store, not the guarded
    // one, while holding the pass.
    class KeystoreUse {
    public:
        KeystoreUse(AsyncGate::Pass pass, std::shared_ptr<crypto::CredentialStore> store)
            : pass_(std::move(pass)), store_(std::move(store)) {}
        crypto::CredentialStore& store() const { return *store_; }

    private:
        AsyncGate::Pass pass_;
        std::shared_ptr<crypto::CredentialStore> store_;
    };
    asio::awaitable<KeystoreUse> use_keystore();
    // Puts a new credential store and its kind in place: the store first, the
    // kind second, so both locks are always taken in that order.
    void replace_keystore(std::shared_ptr<crypto::CredentialStore> store, std::string kind);

    // The data key when it has the 32 bytes every key of this program has.
    ApiResult<std::array<std::uint8_t, 32>> check_db_key_length() const;

    protocol::ProxyConfig current_proxy() const;
    // Set while the stored setting is damaged: connections are refused
    // until a new setting replaces it.
    std::optional<std::string> current_proxy_fault() const;
    void replace_proxy(protocol::ProxyConfig proxy);

    // Sets the cancel flag of the account's running synchronisation; false
    // when none is registered.
    bool request_sync_cancel(std::int64_t account_id);
    sync::CancelRegistry& running_syncs() { return running_syncs_; }
    // The account synchronisations in progress, whole runs (see SyncRuns).
    SyncRuns& sync_runs() { return sync_runs_; }

private:
    explicit AppCore(Parts parts);

    std::filesystem::path data_dir_;
    std::filesystem::path db_path_;
    SecretBytes db_key_;
    sync::DatabaseHandle db_;
    std::shared_ptr<store::BlobStore> blobs_;
    struct KeystoreCell;
    class GuardedStore;
    // Shared with the guarded view handed out, which may outlive the core.
    std::shared_ptr<KeystoreCell> keystore_;
    std::shared_ptr<crypto::CredentialStore> guarded_;
    mutable std::shared_mutex keystore_kind_lock_;
    std::string keystore_kind_;
    sync::CancelRegistry running_syncs_;
    SyncRuns sync_runs_;
    mutable std::shared_mutex proxy_lock_;
    protocol::ProxyConfig proxy_;
    std::optional<std::string> proxy_fault_;
    // Last, so that it stops first: no task of the core's outlives the rest.
    std::shared_ptr<AsyncRuntime> runtime_;
};

// The cancel flags of running synchronisations, taken and given back by the
// synchronisation driver around each run.
struct CancelRegistry {
    // A new flag (false) for the account, replacing any entry it had.
    static ApiResult<sync::CancelFlag> insert(AppCore& core, std::int64_t account_id);
    // Removes the account's entry when it still holds `flag`: a run that ends
    // never takes away the flag of a newer run of the same account, which
    // must stay cancellable.
    static void remove(AppCore& core, std::int64_t account_id, const sync::CancelFlag& flag);
};

// The set-once slot the core is put into when an opening succeeds.
class CoreSlot {
public:
    std::shared_ptr<AppCore> get() const;
    // Fills the slot; when it is already filled the offered core is released
    // and the first one stays (false).
    bool offer(std::shared_ptr<AppCore> core);

private:
    mutable std::mutex mutex_;
    std::shared_ptr<AppCore> core_;
};

inline constexpr const char* kCoreNotReadyText = "应用核心尚未就绪（主密码解锁前不可用）";

// The core-readiness check every command that needs the core makes first.
// Its error is answered as it is, without a prefix.
std::expected<std::shared_ptr<AppCore>, std::string> require_core(const CoreSlot& slot);

namespace detail {
template <class R> struct IsStoreResult : std::false_type {};
template <class T> struct IsStoreResult<store::StoreResult<T>> : std::true_type {
    using value_type = T;
};
std::string exception_text(std::exception_ptr error);
} // namespace detail

// A database step: runs `work(store::Database&) -> StoreResult<T>` on the
// core's blocking pool under the connection mutex, which is never held
// outside the step. A connection left poisoned by a failed holder is refused
// before `work` runs; a step that does not complete (it threw) is reported
// as "join: " and the failure.
template <class F>
auto run_db_step(AppCore& core, F work) -> asio::awaitable<ApiResult<
    typename detail::IsStoreResult<std::invoke_result_t<F&, store::Database&>>::value_type>> {
    using T =
        typename detail::IsStoreResult<std::invoke_result_t<F&, store::Database&>>::value_type;
    auto step = [db = core.db(), work = std::move(work)]() mutable -> ApiResult<T> {
        auto lock = sync::lock_db(*db);
        if (!lock)
            return std::unexpected(map_lock_poison());
        auto result = work(**lock);
        if (!result)
            return std::unexpected(map_store_error(result.error()));
        if constexpr (std::is_void_v<T>)
            return {};
        else
            return std::move(*result);
    };
    std::exception_ptr failure;
    std::optional<ApiResult<T>> outcome;
    try {
        outcome.emplace(co_await run_blocking(core.runtime().blocking_pool(), std::move(step)));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure)
        co_return std::unexpected(ApiError::store("join: " + detail::exception_text(failure)));
    co_return std::move(*outcome);
}

} // namespace orvan::api
