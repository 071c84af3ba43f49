// update-probe: a program that updates itself, for the test of a whole update
// run from check_update to the restarted new program (restarted_program.cpp).
//
//   update-probe --version
//       "Orvan 0.6.0"
//   update-probe --data-dir=DIR --trust-ca=PEM --key=MINISIGN_PUBKEY --host=HOST
//       Opens a core in memory, runs check_update and perform_update through
//       the dispatcher (answers on stdout, events on stderr), waits for the
//       exit request and starts the new program with exec_updated_program.
//       Exit 3 when that fails, 4 when there was nothing to start.
//
// ORVAN_UPDATE_URL names the manifest. The trusted key, the allowed host
// and the CA go through the test seams: the program itself has neither.

#include "api/open.hpp"
#include "commands/dispatcher.hpp"
#include "commands/tests/call_and_wait.hpp"
#include "protocol/tls.hpp"
#include "shell/headless_shell.hpp"
#include "updater/restart.hpp"
#include "updater/update_settings.hpp"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>

namespace {

namespace fs = std::filesystem;

std::string option(int argc, char** argv, std::string_view name) {
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]).starts_with(name))
            return argv[i] + name.size();
    return {};
}

std::string call(orvan::commands::AppState& state, const std::string& name) {
    auto result = orvan::commands::testing::call_and_wait(state, name);
    return (result.ok ? "ok " : "error ") + result.text;
}

int update(int argc, char** argv, const fs::path& data_dir) {
    std::ifstream ca(option(argc, argv, "--trust-ca="));
    std::stringstream pem;
    pem << ca.rdbuf();
    if (!orvan::protocol::testing::add_trust_anchor_pem(pem.str())) {
        std::cerr << "update-probe: no CA\n";
        return 2;
    }
    auto settings = orvan::updater::built_in_settings();
    settings.key_slots = {{"primary", option(argc, argv, "--key=")}};
    settings.package_hosts = {option(argc, argv, "--host=")};
    settings.limits.retry_pauses = {std::chrono::milliseconds(50)};
    // The program as a sanitizer build makes it is 200 MB even without debug
    // sections, past the cap a release build (12 MB) is far under; the cap
    // itself has tests of its own.
    settings.limits.size_cap = std::uint64_t{1} << 30;
    orvan::updater::testing::replace_settings(settings);

    auto core = orvan::api::open_ephemeral_core(data_dir);
    if (!core) {
        std::cerr << "update-probe: " << orvan::api::format_api_error(core.error()) << "\n";
        return 2;
    }
    auto shell = std::make_shared<orvan::shell::HeadlessShell>(stderr);
    {
        orvan::commands::AppState state(data_dir, shell);
        state.core_slot().offer(std::move(*core));
        std::cout << "check_update: " << call(state, "check_update") << "\n";
        std::cout << "perform_update: " << call(state, "perform_update") << "\n";
        auto code = shell->exit_request(std::chrono::seconds(10));
        std::cout << "exit request: " << (code ? std::to_string(*code) : "none") << "\n";
        std::cout.flush();
    }
    // The state, the core and its runtimes are gone: the new program starts
    // from a closed store, as after the real event loop.
    auto restarted = orvan::updater::exec_updated_program({argv, argv + argc});
    if (!restarted) {
        std::cerr << "update-probe: " << restarted.error() << "\n";
        return 3;
    }
    return 4;
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::strcmp(argv[1], "--version") == 0) {
        std::printf("Orvan 0.6.0\n");
        return 0;
    }
    fs::path data_dir = option(argc, argv, "--data-dir=");
    if (data_dir.empty()) {
        std::cerr << "update-probe: --data-dir= is required\n";
        return 2;
    }
    return update(argc, argv, data_dir);
}
