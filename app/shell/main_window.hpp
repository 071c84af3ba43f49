#pragma once

// The main window: built hidden with the geometry it had when it was last
// closed (when that still fits a monitor), shown by its page when its first
// data is in. A close never ends the program: the geometry is saved in
// "ui-config.json" and the window hides; the tray brings it back.
//
// Positions can be set and read only where the display server allows it
// (X11, which the framework picks whenever the session offers it); under a
// pure Wayland session the window opens centred and only its size counts.

#include "framework/framework.hpp"
#include "shell/window_state.hpp"

#include <filesystem>

namespace orvan::shell {

inline constexpr const char* kMainWindowLabel = "main";

// The settings of the main window with this geometry; its close request saves
// the geometry to <data_dir>/ui-config.json and hides it.
framework::WindowOptions main_window_options(const MainGeometry& geometry,
                                             const std::filesystem::path& data_dir);

// The monitors as the restore test takes them.
std::vector<MonitorArea> monitor_areas(const framework::Framework& framework);

// Reads the remembered geometry and builds the window hidden (maximised when
// it was). Main thread; the error is the framework's.
std::expected<framework::Window*, std::string>
build_main_window(framework::Framework& framework, const std::filesystem::path& data_dir);

// Saves the window's outer rectangle, scale and maximised state as
// "windowState"; false when the file could not be written.
bool save_main_geometry(framework::Window& window, const std::filesystem::path& data_dir);

} // namespace orvan::shell
