// orvan-call [--data-dir DIR] [--password-file FILE] [--trust-ca FILE] NAME [JSON]
//
// Opens the core from DIR (default mode, or the portable mode with the
// password in FILE), or in memory without --data-dir, runs one command through the dispatcher the
// windows use and prints its reply: the JSON value on standard output (exit 0) or the error text on
// standard error (exit 1). Events go to standard error, one JSON line each. Exit 2 when it cannot
// start.
//
// --trust-ca adds the PEM certificates of FILE to the trusted roots of this run, so that a script
// can reach the loopback test servers over TLS. A release build of the program trusts its built-in
// roots alone and reads no certificate from a file or the environment; only a build with the tests
// takes the same argument, for the end-to-end test.

#include "api/open.hpp"
#include "commands/dispatcher.hpp"
#include "common/fs.hpp"
#include "platform/sealer/user_sealer.hpp"
#include "protocol/tls.hpp"
#include "start/allocator.hpp"
#include "start/instance_lock.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <unistd.h>

namespace {

constexpr int kExitReply = 0;
constexpr int kExitErrorAnswer = 1;
constexpr int kExitCannotStart = 2;

constexpr const char* kUsage =
    "usage: orvan-call [--data-dir DIR] [--password-file FILE] [--trust-ca FILE] NAME [JSON]\n";

struct Options {
    std::optional<std::filesystem::path> data_dir;
    std::optional<std::filesystem::path> password_file;
    std::optional<std::filesystem::path> trust_ca;
    std::string name;
    std::string json = "{}";
};

std::optional<Options> parse_options(int argc, char** argv) {
    Options options;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if ((arg == "--data-dir" || arg == "--password-file") && i + 1 < argc) {
            (arg == "--data-dir" ? options.data_dir : options.password_file) = argv[++i];
        } else if (arg == "--trust-ca" && i + 1 < argc) {
            options.trust_ca = argv[++i];
        } else if (arg.starts_with("--trust-ca=")) {
            options.trust_ca = arg.substr(std::string_view("--trust-ca=").size());
        } else if (arg.starts_with("--data-dir=")) {
            options.data_dir = arg.substr(std::string_view("--data-dir=").size());
        } else if (arg.starts_with("--password-file=")) {
            options.password_file = arg.substr(std::string_view("--password-file=").size());
        } else if (arg == "--") {
            positional.insert(positional.end(), argv + i + 1, argv + argc);
            break;
        } else if (arg.starts_with("--")) {
            return std::nullopt;
        } else {
            positional.push_back(std::move(arg));
        }
    }
    if (positional.empty() || positional.size() > 2)
        return std::nullopt;
    options.name = positional[0];
    if (positional.size() == 2)
        options.json = positional[1];
    return options;
}

// A private folder for the in-memory core's blob files, removed at exit.
class ScratchDir {
public:
    ScratchDir() {
        auto base = std::filesystem::temp_directory_path() / "orvan-call-XXXXXX";
        std::string templ = base.string();
        if (::mkdtemp(templ.data()))
            path_ = templ;
    }
    ~ScratchDir() {
        if (!path_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(path_, ec);
        }
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

std::optional<std::string> read_whole_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad())
        return std::nullopt;
    return text.str();
}

int fail_to_start(const std::string& text) {
    std::cerr << "orvan-call: " << text << "\n";
    return kExitCannotStart;
}

} // namespace

int main(int argc, char** argv) {
    // As the program does, so that a sync measured through this tool uses
    // memory as it would there.
    orvan::start::tune_allocator();
    auto options = parse_options(argc, argv);
    if (!options) {
        std::cerr << kUsage;
        return kExitCannotStart;
    }
    auto payload = orvan::commands::parse_call_payload(options->json);
    if (!payload)
        return fail_to_start(payload.error());

    if (options->trust_ca) {
        auto pem = read_whole_file(*options->trust_ca);
        if (!pem)
            return fail_to_start("cannot read the CA file " + options->trust_ca->string());
        if (!orvan::protocol::testing::add_trust_anchor_pem(*pem))
            return fail_to_start("no usable PEM certificate in " + options->trust_ca->string());
    }

    std::optional<std::string> password;
    if (options->password_file) {
        password = read_whole_file(*options->password_file);
        if (!password)
            return fail_to_start("cannot read the password file " +
                                 options->password_file->string());
        // The line end an editor or `echo` leaves is not part of the password.
        while (!password->empty() && (password->back() == '\n' || password->back() == '\r'))
            password->pop_back();
    }

    ScratchDir scratch;
    std::filesystem::path data_dir;
    orvan::api::ApiResult<std::shared_ptr<orvan::api::AppCore>> core =
        std::unexpected(orvan::api::ApiError::config("no core"));
    std::optional<orvan::start::InstanceLock> lock;
    if (options->data_dir) {
        data_dir = *options->data_dir;
        // Like the program, never on a store another process has open.
        if (auto created = orvan::create_private_dirs(data_dir); !created)
            return fail_to_start(created.error().message() + ": " + data_dir.string());
        auto locked = orvan::start::InstanceLock::acquire(data_dir);
        if (!locked)
            return fail_to_start(orvan::start::instance_lock_error_line(data_dir, locked.error()));
        lock.emplace(std::move(*locked));
        // The default mode seals the data key for the user running this, the
        // same way the program does; a password file selects the portable mode.
        std::shared_ptr<const orvan::crypto::DpapiProtector> sealer;
        if (!password) {
            auto made = orvan::platform::UserSealer::create();
            if (!made)
                return fail_to_start(made.error());
            sealer = std::move(*made);
        }
        core = orvan::api::open_core(data_dir / "orvan.db", data_dir,
                                     password ? std::optional<std::string_view>(*password)
                                              : std::nullopt,
                                     std::move(sealer));
    } else {
        if (scratch.path().empty())
            return fail_to_start("cannot create a temporary folder");
        data_dir = scratch.path();
        core = orvan::api::open_ephemeral_core(data_dir);
    }
    if (!core)
        return fail_to_start(orvan::api::format_api_error(core.error()));

    int status = kExitCannotStart;
    {
        orvan::commands::AppState state(data_dir);
        state.core_slot().offer(std::move(*core));

        auto reply = std::make_unique<orvan::commands::FutureReply>();
        auto outcome = reply->outcome();
        orvan::commands::dispatch(state, orvan::commands::Call{
                                             .name = options->name,
                                             .payload = std::move(*payload),
                                             .window = "main",
                                             .reply = std::move(reply),
                                         });
        auto result = outcome.get();
        // Out before the runtimes end, whatever becomes of the process then.
        if (result.ok) {
            std::cout << result.text << std::endl;
            status = kExitReply;
        } else {
            std::cerr << result.text << std::endl;
            status = kExitErrorAnswer;
        }
    }
    return status;
}
