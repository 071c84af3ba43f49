/*
 * Puts a benchmark's store behind the program's command dispatcher and times single calls through
 * it. bench_blob_store opens the blobs, command_state takes over the database and the blob store
 * and builds a core in a new application state, and timed_call then sends commands to that state.
 * The blob key and the core's database key both come from store_key, so they match.
 */
#include "bench/command_core.hpp"

#include "api/core.hpp"
#include "api/open.hpp"
#include "commands/dispatcher.hpp"
#include "common/bytes.hpp"
#include "crypto/ephemeral_store.hpp"

#include <sys/resource.h>

#include <algorithm>
#include <chrono>

namespace orvan::bench {

namespace {

// Must stay the same bytes as kStoreKeyHex, the text form the database is opened with.
SecretBytes store_key() {
    SecretBytes key(32);
    std::fill(key.span().begin(), key.span().end(), std::uint8_t(0xcc));
    return key;
}

// User and system time of all threads, so work a command does on another thread is counted too.
double process_cpu_ms() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto ms = [](const timeval& tv) {
        return double(tv.tv_sec) * 1000.0 + double(tv.tv_usec) / 1000.0;
    };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

} // namespace

std::expected<store::BlobStore, std::string> bench_blob_store(const std::filesystem::path& dir) {
    SecretBytes key = store_key();
    auto blob_key = api::blob_key_from_db_key(key.view());
    auto blobs = store::BlobStore::create(dir / "blobs", blob_key);
    if (!blobs)
        return std::unexpected(blobs.error().text());
    return std::move(*blobs);
}

std::expected<std::unique_ptr<commands::AppState>, std::string>
command_state(const std::filesystem::path& dir, std::unique_ptr<store::Database> db,
              store::BlobStore blobs) {
    auto runtime = std::make_shared<AsyncRuntime>();
    auto core = api::AppCore::create(api::AppCore::Parts{
        .data_dir = dir,
        .db_key = store_key(),
        .runtime = runtime,
        .db = sync::make_database_handle(std::move(db)),
        .blobs = std::make_shared<store::BlobStore>(std::move(blobs)),
        .keystore = std::make_shared<crypto::EphemeralStore>(),
        .keystore_kind = api::kKeystoreEphemeral,
    });
    runtime.reset();
    auto state = std::make_unique<commands::AppState>(dir);
    if (!state->core_slot().offer(core))
        return std::unexpected("core slot");
    return state;
}

std::expected<CallTiming, std::string>
timed_call(commands::AppState& state, const std::string& name, const std::string& json) {
    auto payload = commands::parse_call_payload(json);
    if (!payload)
        return std::unexpected("payload: " + payload.error());
    auto reply = std::make_unique<commands::FutureReply>();
    // The outcome has to be taken before the reply is moved into the call.
    auto outcome = reply->outcome();
    // The clocks start after the payload is parsed, so parsing is not timed.
    auto t0 = std::chrono::steady_clock::now();
    double cpu0 = process_cpu_ms();
    commands::dispatch(state, commands::Call{name, std::move(*payload), "main", std::move(reply)});
    auto answer = outcome.get();
    CallTiming timing{
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count(),
        process_cpu_ms() - cpu0, std::move(answer.text)};
    // answer.text was moved into timing above, so the error text is read from there.
    if (!answer.ok)
        return std::unexpected(name + " " + json + ": " + timing.answer);
    return timing;
}

} // namespace orvan::bench
