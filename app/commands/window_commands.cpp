#include "commands/window_commands.hpp"

#include "commands/dispatcher.hpp"
#include "commands/events.hpp"
#include "commands/logs.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <iostream>
#include <string>

namespace orvan::commands::bodies {

asio::awaitable<CommandResult> main_window_ready(CommandContext& ctx, const Args&) {
    AppState& state = ctx.state;
    write_boot_marker(state.data_dir(), state.started(), "main_window_ready");
    emit_boot_stage(state.shell(), "main_window_ready");
    (void)state.shell().close_window("splash");
    // Shown as it is: a minimised window stays so until the user restores it.
    (void)state.shell().show_and_focus_window("main");
    co_return api::Json(nullptr);
}

asio::awaitable<CommandResult> open_reader_window(CommandContext& ctx, const Args& args) {
    AppState& state = ctx.state;
    const std::int64_t message_id = args.integer("messageId");
    const std::string mid = std::to_string(message_id);
    shell::Shell& shell = state.shell();
    // One reader window: asked again, it comes forward and shows the other
    // message, keeping its size and place.
    if (shell.show_and_focus_window(kReaderWindowLabel)) {
        std::cerr << "Orvan: reader-win 已存在 → 广播换载 mid=" << mid << "\n";
        (void)shell.emit("reader-win-load", nlohmann::json(message_id).dump());
        co_return api::Json(nullptr);
    }
    std::cerr << "Orvan: 创建 reader-win mid=" << mid << "\n";
    shell::WindowSpec spec;
    spec.label = kReaderWindowLabel;
    spec.page = "index.html#win=reader&mid=" + mid;
    spec.title = "邮件阅读";
    // A page may ask for anything; the window is never smaller than its
    // minimum, nor larger than a size no screen has.
    const auto side = [](double asked, int least) {
        if (!(asked >= least))
            return least;
        return static_cast<int>(std::min(asked, static_cast<double>(kReaderMaxSide)));
    };
    spec.width = side(args.get<double>("width"), kReaderMinWidth);
    spec.height = side(args.get<double>("height"), kReaderMinHeight);
    spec.min_width = kReaderMinWidth;
    spec.min_height = kReaderMinHeight;
    spec.data_folder = state.data_dir() / "webview";
    if (auto built = shell.build_window(spec); !built)
        co_return std::unexpected("阅读窗创建失败: " + built.error());
    shell.center_over_main(kReaderWindowLabel);
    co_return api::Json(nullptr);
}

} // namespace orvan::commands::bodies
