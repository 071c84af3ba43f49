// Incremental synchronisation through the command path against the engine
// alone, on one core, one database and the same new mail: `sync_account`
// run by the dispatcher the windows use (argument reading, the account's
// settings, the driver with its event pump into the shell, the write-ahead
// log checkpoint, the rules and the outbox run) and `full_sync` called
// directly. Two accounts of the same server user take the same messages;
// the second round swaps the order so that neither run always meets the
// larger database. Start the servers first (see run.sh).
//
// Usage: sync_command_bench [new messages, default 20000]

#include "api/accounts.hpp"
#include "api/core.hpp"
#include "api/open.hpp"
#include "bench/sync_bench/mail_fill.hpp"
#include "commands/dispatcher.hpp"
#include "protocol/tls.hpp"
#include "shell/headless_shell.hpp"
#include "sync/full_sync.hpp"
#include "tests/support/test_env.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <sys/resource.h>
#include <unistd.h>

namespace {

using namespace orvan;
namespace fs = std::filesystem;

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "sync_command_bench: %s\n", what.c_str());
    std::exit(1);
}

std::string call(commands::AppState& state, const std::string& name, const std::string& json) {
    auto reply = std::make_unique<commands::FutureReply>();
    auto outcome = reply->outcome();
    auto payload = commands::parse_call_payload(json);
    if (!payload)
        die(payload.error());
    commands::dispatch(state, commands::Call{name, std::move(*payload), "main", std::move(reply)});
    auto result = outcome.get();
    if (!result.ok)
        die(name + ": " + result.text);
    return result.text;
}

std::int64_t add_account(commands::AppState& state, const orvan::testing::ImapUserLease& lease) {
    return std::stoll(call(state, "add_account", bench::add_account_args(lease)));
}

struct Timed {
    std::uint64_t messages = 0;
    double seconds = 0;
    double cpu = 0;
};

// User and system time of all our threads so far: the machine is shared,
// so this says more than the wall time about what each path costs.
double own_cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

Timed through_dispatcher(commands::AppState& state, std::int64_t account) {
    const double cpu_before = own_cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    auto answer = call(state, "sync_account", R"({"accountId":)" + std::to_string(account) + "}");
    Timed t;
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    t.cpu = own_cpu_seconds() - cpu_before;
    t.messages = nlohmann::json::parse(answer)["pulledNew"].get<std::uint64_t>();
    return t;
}

// The engine as the driver starts it, with nothing around it: no pump
// (the events stay in the channel), no checkpoint, no rules, no outbox.
Timed engine_alone(api::AppCore& core, std::int64_t account) {
    const double cpu_before = own_cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    auto settings = core.runtime().block_on(api::imap_settings_for_account(core, account));
    if (!settings)
        die(settings.error().text());
    auto blobs = core.blobs();
    sync::BlobWriter writer = [blobs](std::int64_t id, ByteView content) {
        return blobs->write_blob(id, content, store::BlobStore::Flush::Later);
    };
    sync::BlobFlusher flusher = [blobs] { return blobs->flush(); };
    auto channel = std::make_shared<sync::SyncEventChannel>();
    auto report =
        core.runtime().block_on(sync::full_sync(std::move(*settings), core.db(), channel, writer,
                                                sync::new_cancel_flag(), account, flusher));
    if (!report)
        die(report.error().text());
    Timed t;
    t.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    t.cpu = own_cpu_seconds() - cpu_before;
    t.messages = report->pulled_new;
    return t;
}

void print_line(const char* what, const Timed& t) {
    std::printf("  %s: %llu messages in %.2f s (CPU %.2f s, %.0f us a message), %.0f messages/s\n",
                what, static_cast<unsigned long long>(t.messages), t.seconds, t.cpu,
                t.cpu / static_cast<double>(t.messages) * 1e6, t.messages / t.seconds);
}

} // namespace

int main(int argc, char** argv) {
    const int count = argc > 1 ? std::atoi(argv[1]) : 20000;
    if (count < 2)
        die("give at least 2 new messages");
    protocol::testing::add_trust_anchor_pem(
        bench::read_file(orvan::testing::test_env("ORVAN_TEST_CA")));
    auto lease = orvan::testing::lease_imap_user();

    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/orvan-sync-command-bench-XXXXXX";
    if (!::mkdtemp(tmpl.data()))
        die("no temporary folder");
    const fs::path dir = tmpl.c_str();
    int status = 0;
    std::FILE* devnull = std::fopen("/dev/null", "w");
    if (!devnull)
        die("cannot open /dev/null");
    {
        // The program's own on-disk store, opened as the portable mode does.
        auto core = api::open_core(dir / "orvan.db", dir, "bench-password", nullptr);
        if (!core)
            die(core.error().text());
        commands::AppState state(dir, std::make_shared<shell::HeadlessShell>(devnull));
        state.core_slot().offer(*core);

        const auto engine_account = add_account(state, lease);
        const auto command_account = add_account(state, lease);
        // One message, so that the new mail lies above a known last UID.
        bench::deliver({lease.user()}, "INBOX", 0, 1);
        bench::index_mailboxes(lease.user());
        (void)engine_alone(**core, engine_account);
        (void)through_dispatcher(state, command_account);

        Timed engine;
        Timed command;
        const int per_round[2] = {count / 2, count - count / 2};
        for (int round = 0; round < 2; ++round) {
            bench::deliver({lease.user()}, "INBOX", 100000 + round * count, per_round[round],
                           bench::Mix::Realistic);
            bench::index_mailboxes(lease.user());
            Timed e;
            Timed c;
            if (round == 0) {
                e = engine_alone(**core, engine_account);
                c = through_dispatcher(state, command_account);
            } else {
                c = through_dispatcher(state, command_account);
                e = engine_alone(**core, engine_account);
            }
            engine.messages += e.messages;
            engine.seconds += e.seconds;
            engine.cpu += e.cpu;
            command.messages += c.messages;
            command.seconds += c.seconds;
            command.cpu += c.cpu;
        }
        double load[3] = {0, 0, 0};
        ::getloadavg(load, 3);
        std::printf("incremental sync of %d new messages, in two rounds (the second in the other "
                    "order), load average %.1f %.1f %.1f at the end:\n",
                    count, load[0], load[1], load[2]);
        print_line("engine alone (full_sync)", engine);
        print_line("sync_account through the dispatcher", command);
        const double ratio = command.seconds / engine.seconds;
        const double cpu_ratio = command.cpu / engine.cpu;
        std::printf("  command path / engine alone: %.3f of the time, %.3f of the CPU (%+.1f %%; "
                    "target within 10 %%); command path %s 1,000 messages/s\n",
                    ratio, cpu_ratio, (cpu_ratio - 1) * 100,
                    command.messages / command.seconds >= 1000 ? "at or above" : "below");
        if (engine.messages != static_cast<std::uint64_t>(count) ||
            command.messages != static_cast<std::uint64_t>(count)) {
            std::fprintf(stderr, "expected %d new messages on each path\n", count);
            status = 1;
        }
        core->reset();
    }
    bench::remove_mail(lease.user());
    std::fclose(devnull);
    std::error_code ec;
    fs::remove_all(dir, ec);
    return status;
}
