#include "start/program.hpp"

#include "commands/dispatcher.hpp"
#include "framework/framework.hpp"
#include "protocol/image_fetch.hpp"
#include "protocol/tls.hpp"
#include "shell/app_icon.hpp"
#include "shell/gtk_shell.hpp"
#include "shell/image_scheme.hpp"
#include "shell/navigation_guard.hpp"
#include "start/desktop_host.hpp"
#include "start/launch.hpp"
#include "start/scripted_dialogs.hpp"
#include "start/start_up.hpp"
#include "updater/restart.hpp"

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

namespace orvan::start {

namespace {

bool has_argument(int argc, char** argv, const char* wanted) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], wanted) == 0)
            return true;
    return false;
}

const char* argument_value(int argc, char** argv, std::string_view prefix) {
    for (int i = 1; i < argc; ++i)
        if (std::string_view(argv[i]).starts_with(prefix))
            return argv[i] + prefix.size();
    return nullptr;
}

// What only a build with the tests takes, for the end-to-end test against
// its own servers: "--trust-ca=FILE" (a test CA signs their certificates)
// and "--images-from-loopback" (its image server). A release build refuses
// both: anyone who can start the program could make it trust a certificate
// of theirs, or fetch from the machine's own services.
std::expected<void, std::string> apply_test_arguments(int argc, char** argv) {
    const char* ca_file = argument_value(argc, argv, kTrustCaArgument);
    const bool loopback_images = has_argument(argc, argv, kImagesFromLoopbackArgument);
    if (!ca_file && !loopback_images)
        return {};
    if (!framework::kTestBuild)
        return std::unexpected(
            (ca_file ? std::string(kTrustCaArgument) : std::string(kImagesFromLoopbackArgument)) +
            " is only available in test builds");
    if (ca_file) {
        std::ifstream in(ca_file, std::ios::binary);
        std::ostringstream pem;
        pem << in.rdbuf();
        if (!in || !protocol::testing::add_trust_anchor_pem(pem.str()))
            return std::unexpected(std::string("no certificate in ") + ca_file);
    }
    if (loopback_images)
        protocol::testing::allow_loopback_images();
    return {};
}

// The dialogs of this run: the desktop's, or in a build with the tests
// those "--dialog-answers=FILE" scripts.
std::expected<std::unique_ptr<shell::DialogProvider>, std::string> dialogs_for(int argc,
                                                                               char** argv) {
    const char* answers = argument_value(argc, argv, kDialogAnswersArgument);
    if (!answers)
        return std::make_unique<shell::NativeDialogs>();
    if (!framework::kTestBuild)
        return std::unexpected(std::string(kDialogAnswersArgument) +
                               " is only available in test builds");
    return std::make_unique<ScriptedDialogs>(answers);
}

// A second start of this session brings forward what the user works in:
// the main window once it exists, else the unlock or splash window.
void come_forward(framework::Framework& framework) {
    if (framework.find_window("main")) {
        framework.show_main_window();
        return;
    }
    for (const auto label : {kUnlockLabel, kSplashLabel})
        if (framework::Window* window = framework.find_window(label)) {
            window->present();
            return;
        }
}

} // namespace

int run_program(int argc, char** argv) {
    const auto started = std::chrono::steady_clock::now();

    // Set once the state exists; the framework calls it from its loop.
    std::function<std::expected<void, std::string>(framework::Framework&)> start_up;
    framework::FrameworkConfig config;
    config.version = ORVAN_VERSION;
    config.pages = &framework::embedded_pages();
    config.automation = has_argument(argc, argv, kAutomationArgument);
    config.on_startup = [&start_up](framework::Framework& fw) { return start_up(fw); };
    config.on_second_start = come_forward;
    // Without a display nothing is touched on disk.
    auto created = framework::Framework::create(std::move(config));
    if (!created) {
        std::cerr << "Orvan 启动失败：" << created.error() << "\n";
        return kExitStartFailed;
    }
    framework::Framework& framework = **created;
    if (auto applied = apply_test_arguments(argc, argv); !applied) {
        std::cerr << "Orvan 启动失败：" << applied.error() << "\n";
        return kExitStartFailed;
    }
    auto dialogs = dialogs_for(argc, argv);
    if (!dialogs) {
        std::cerr << "Orvan 启动失败：" << dialogs.error() << "\n";
        return kExitStartFailed;
    }
    // The same session: the running program comes forward, this one ends.
    if (framework.activate_running_instance())
        return kExitNormal;

    auto launch = prepare_launch(process_inputs(argc, argv), started, std::cerr);
    if (!launch)
        return launch.error();
    framework.set_data_dir(launch->choice.dir);

    int code = kExitNormal;
    {
        auto shell = std::make_shared<shell::GtkShell>(framework, std::move(*dialogs));
        // Before the framework goes: tasks still running may use the shell.
        commands::AppState state(launch->choice.dir, shell, launch->facts());
        shell::ImageScheme images(
            [&state] { return std::shared_ptr<const api::AppCore>(state.core_slot().get()); });
        framework.set_default_navigation_check(shell::navigation_guard(
            {[&framework](std::string_view event, const std::string& payload,
                          std::string_view window) { (void)framework.emit(event, payload, window); }}));
        DesktopHost host(framework, shell.get());
        start_up = [&](framework::Framework& fw) -> std::expected<void, std::string> {
            images.register_on(fw.web_context());
            // Before the first window: every window shows the program's icon.
            shell::set_default_window_icon();
            return start_up_hook(host, state, std::cerr);
        };
        framework.set_dispatcher(
            [&state](commands::Call call) { commands::dispatch(state, std::move(call)); },
            state.runtime().blocking_pool().get_executor());
        code = framework.run();
    }
    // The store and the runtimes are released: an update of this run may
    // now start the new program in place of this one.
    if (auto restarted = updater::exec_updated_program({argv, argv + argc}); !restarted)
        std::cerr << "Orvan: " << restarted.error() << "\n";
    return code;
}

} // namespace orvan::start
