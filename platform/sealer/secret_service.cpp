/*
 * Stores, finds and removes a key in the Secret Service as hex text, filed under a "key" attribute
 * that holds the item name. Lookup, store and clear first check for a session bus, then block in a
 * synchronous libsecret call whose cancellable belongs to a Watchdog on the stack. A time-out
 * therefore comes back as an ordinary GError, handled like any other failed call.
 */
#include "platform/sealer/secret_service.hpp"

#include "common/hex.hpp"

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <libsecret/secret.h>
#include <mutex>
#include <thread>

namespace orvan::platform::secret_service {

namespace {

const SecretSchema* schema() {
    // With SECRET_SCHEMA_NONE the schema name takes part in matching, so renaming it would hide
    // keys already stored.
    static const SecretSchema s = {
        "org.orvan.UserKey",
        SECRET_SCHEMA_NONE,
        {{"key", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return &s;
}

// Cancels a libsecret call that has not finished within the time-out.
class Watchdog {
public:
    explicit Watchdog(std::chrono::milliseconds timeout) : cancellable_(g_cancellable_new()) {
        thread_ = std::thread([this, timeout] {
            std::unique_lock lock(mutex_);
            // Checking done_ as the predicate ignores spurious wakeups and a finish that came
            // before the wait began. A zero timeout cancels at once unless done_ is already set.
            if (!done_cv_.wait_for(lock, timeout, [this] { return done_; }))
                g_cancellable_cancel(cancellable_);
        });
    }
    ~Watchdog() {
        {
            // Setting done_ under the mutex keeps the notification from falling between the
            // thread's check and its sleep, which would hold the destructor until the timeout.
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        done_cv_.notify_all();
        // Joined before the unref, since the thread may still be cancelling through this pointer.
        thread_.join();
        g_object_unref(cancellable_);
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
    GCancellable* cancellable() const { return cancellable_; }

private:
    GCancellable* cancellable_;
    std::mutex mutex_;
    std::condition_variable done_cv_;
    bool done_ = false;
    std::thread thread_;
};

struct ErrorFree {
    void operator()(GError* e) const { g_error_free(e); }
};

} // namespace

bool session_bus_configured() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address)
        return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    // The error_code overload makes a missing or unreadable path count as no bus instead of
    // throwing.
    return runtime && *runtime &&
           std::filesystem::is_socket(std::filesystem::path(runtime) / "bus", ec);
}

LookupResult lookup_key(const std::string& item, std::chrono::milliseconds timeout) {
    if (!session_bus_configured())
        return {};
    Watchdog watchdog(timeout);
    GError* raw_error = nullptr;
    gchar* value = secret_password_lookup_sync(schema(), watchdog.cancellable(), &raw_error, "key",
                                               item.c_str(), nullptr);
    std::unique_ptr<GError, ErrorFree> error(raw_error);
    if (error)
        return {};
    // No value and no error means the service answered and has no such item. Errors had to be
    // ruled out first, or a failed call would pass for a missing key.
    if (!value)
        return {Lookup::Missing, {}};
    auto bytes = hex_decode(value);
    secret_password_free(value); // wipes the text
    // A 32-byte key is 64 hex digits; text that decodes to 31 bytes is wiped and reported as
    // Unavailable, not Missing.
    if (!bytes || bytes->size() != 32) {
        if (bytes)
            secure_zero(bytes->data(), bytes->size());
        return {};
    }
    LookupResult result{Lookup::Found, SecretBytes(*bytes)};
    secure_zero(bytes->data(), bytes->size());
    return result;
}

bool store_key(const std::string& item, ByteView key, std::chrono::milliseconds timeout) {
    if (!session_bus_configured())
        return false;
    auto text = hex_encode(key);
    Watchdog watchdog(timeout);
    GError* raw_error = nullptr;
    gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, "Orvan user key",
                                             text.c_str(), watchdog.cancellable(), &raw_error,
                                             "key", item.c_str(), nullptr);
    // Wiped before the result is examined, so the hex copy is cleared on failure too.
    secure_zero(text.data(), text.size());
    std::unique_ptr<GError, ErrorFree> error(raw_error);
    return ok && !error;
}

bool clear_key(const std::string& item, std::chrono::milliseconds timeout) {
    if (!session_bus_configured())
        return false;
    Watchdog watchdog(timeout);
    GError* raw_error = nullptr;
    gboolean ok = secret_password_clear_sync(schema(), watchdog.cancellable(), &raw_error, "key",
                                             item.c_str(), nullptr);
    std::unique_ptr<GError, ErrorFree> error(raw_error);
    // Also false when no stored item matched, as libsecret reports whether anything was removed.
    return ok && !error;
}

} // namespace orvan::platform::secret_service
