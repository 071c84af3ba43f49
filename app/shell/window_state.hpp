#pragma once

// The main window's remembered geometry, "windowState" in "ui-config.json":
// what a close stores and what the next build restores. No GTK here.
//
// The numbers are logical pixels; a rectangle is restored only with its
// position, only when it is at least the minimum size and only when enough
// of it lies on a monitor (else the default: 1280 x 800, centred).

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace orvan::shell {

inline constexpr const char* kWindowStateKey = "windowState";
inline constexpr int kMainDefaultWidth = 1280;
inline constexpr int kMainDefaultHeight = 800;
inline constexpr int kMainMinWidth = 940;
inline constexpr int kMainMinHeight = 600;

// A monitor's whole area in physical pixels.
struct MonitorArea {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct MainGeometry {
    double width = kMainDefaultWidth;
    double height = kMainDefaultHeight;
    // None: centred on the screen.
    std::optional<double> x;
    std::optional<double> y;
    bool maximized = false;
    bool operator==(const MainGeometry&) const = default;
};

// The geometry to build the main window with, from the whole settings
// document (any JSON value) and the monitors (none when the list could not be
// had, which is not the same as an empty list: an unknown list tests nothing).
MainGeometry restore_main_geometry(const nlohmann::json& ui_config,
                                   const std::optional<std::vector<MonitorArea>>& monitors);

// What a close stores: the outer rectangle divided by the scale factor,
// a value that is not finite as null.
struct ClosedGeometry {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;
    double scale = 1;
    bool maximized = false;
};
nlohmann::json window_state_json(const ClosedGeometry& closed);

} // namespace orvan::shell
