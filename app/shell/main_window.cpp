#include "shell/main_window.hpp"

#include "api/ui_config.hpp"

#include <cmath>
#include <cstdio>

namespace orvan::shell {

framework::WindowOptions main_window_options(const MainGeometry& geometry,
                                             const std::filesystem::path& data_dir) {
    framework::WindowOptions options;
    options.label = kMainWindowLabel;
    options.page = "index.html";
    options.title = "Orvan";
    options.size = {static_cast<int>(std::lround(geometry.width)),
                    static_cast<int>(std::lround(geometry.height))};
    options.min_size = framework::Size{kMainMinWidth, kMainMinHeight};
    if (geometry.x && geometry.y)
        options.position = framework::Point{static_cast<int>(std::lround(*geometry.x)),
                                            static_cast<int>(std::lround(*geometry.y))};
    else
        options.center = true;
    options.visible = false;
    // The splash has its web process running by the time the store is open:
    // the main page loads there at once instead of after a second process
    // has started. (In the portable mode the unlock window is gone by the
    // time the main window is built: a process of its own.)
    options.share_web_process_with = "splash";
    // The page draws its own title bar with its buttons.
    options.decorations = false;
    options.on_close_request = [data_dir](framework::Window& window) {
        save_main_geometry(window, data_dir);
        window.hide();
        return true;
    };
    return options;
}

std::vector<MonitorArea> monitor_areas(const framework::Framework& framework) {
    std::vector<MonitorArea> areas;
    for (const auto& m : framework.monitors())
        areas.push_back({m.x, m.y, static_cast<std::uint32_t>(std::max(m.width, 0)),
                         static_cast<std::uint32_t>(std::max(m.height, 0))});
    return areas;
}

std::expected<framework::Window*, std::string>
build_main_window(framework::Framework& framework, const std::filesystem::path& data_dir) {
    const auto document = api::read_ui_config(data_dir);
    const auto geometry = restore_main_geometry(document.object, monitor_areas(framework));
    auto window = framework.build_window(main_window_options(geometry, data_dir));
    if (!window)
        return window;
    if (geometry.maximized)
        (*window)->maximize();
    // It is not asked for the focus here: on X11 that would show it before
    // its page is ready. Showing it focuses it.
    return window;
}

bool save_main_geometry(framework::Window& window, const std::filesystem::path& data_dir) {
    // The framework gives logical pixels; the file holds physical ones
    // divided by the scale, the same numbers.
    const double scale = window.scale_factor();
    const auto at = window.outer_position();
    const auto size = window.outer_size();
    const ClosedGeometry closed{at.x * scale,         at.y * scale, size.width * scale,
                                size.height * scale,  scale,        window.is_maximized()};
    auto saved = api::update_ui_config(data_dir, [&](api::UiConfigObject& object) {
        object[kWindowStateKey] = window_state_json(closed);
    });
    if (!saved)
        std::fprintf(stderr, "Orvan: the main window's place is not saved: %s\n",
                     saved.error().c_str());
    return saved.has_value();
}

} // namespace orvan::shell
