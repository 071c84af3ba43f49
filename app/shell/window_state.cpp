#include "shell/window_state.hpp"

#include <cmath>

namespace orvan::shell {

namespace {

// How much of a window must reach onto a monitor to be restored there: past
// its left and top edges 120 and 80 units, its corner 20 inside the right and
// bottom edges, so that the title bar can still be grabbed.
constexpr double kReachLeft = 120;
constexpr double kReachTop = 80;
constexpr double kInsideCorner = 20;

std::optional<double> number(const nlohmann::json& object, const char* key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number())
        return std::nullopt;
    return it->get<double>();
}

bool lies_on(const MonitorArea& m, double x, double y, double w, double h) {
    const double left = m.x;
    const double top = m.y;
    return x + w > left + kReachLeft && y + h > top + kReachTop &&
           x < left + static_cast<double>(m.width) - kInsideCorner &&
           y < top + static_cast<double>(m.height) - kInsideCorner;
}

nlohmann::json finite_or_null(double value) {
    return std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}

} // namespace

MainGeometry restore_main_geometry(const nlohmann::json& ui_config,
                                   const std::optional<std::vector<MonitorArea>>& monitors) {
    const MainGeometry fallback;
    if (!ui_config.is_object())
        return fallback;
    const auto state = ui_config.find(kWindowStateKey);
    if (state == ui_config.end() || !state->is_object())
        return fallback;
    const auto w = number(*state, "w");
    const auto h = number(*state, "h");
    const auto x = number(*state, "x");
    const auto y = number(*state, "y");
    // A size is never restored without its position.
    if (!w || !h || !x || !y || !(*w >= kMainMinWidth) || !(*h >= kMainMinHeight))
        return fallback;
    // The saved logical values are compared with the monitors' physical
    // rectangles as they are: a list that could not be had tests nothing.
    if (monitors) {
        bool on_one = false;
        for (const auto& monitor : *monitors)
            on_one = on_one || lies_on(monitor, *x, *y, *w, *h);
        if (!on_one)
            return fallback;
    }
    const auto maximized = state->find("maximized");
    return {*w, *h, *x, *y, maximized != state->end() && maximized->is_boolean() && maximized->get<bool>()};
}

nlohmann::json window_state_json(const ClosedGeometry& closed) {
    return {{"w", finite_or_null(closed.width / closed.scale)},
            {"h", finite_or_null(closed.height / closed.scale)},
            {"x", finite_or_null(closed.x / closed.scale)},
            {"y", finite_or_null(closed.y / closed.scale)},
            {"maximized", closed.maximized}};
}

} // namespace orvan::shell
