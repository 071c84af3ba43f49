#pragma once

// The program's own icon, the envelope of the pages' logo on its red plate,
// drawn for the sizes a desktop asks of a window icon (its title bar, the
// task switcher, the dock).

#include "framework/gobject_ptr.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <array>
#include <vector>

namespace orvan::shell {

inline constexpr std::array kAppIconSizes{16, 24, 32, 48, 64, 128, 256};

// One square picture, `size` pixels wide, with an alpha channel.
framework::GObjectPtr<GdkPixbuf> app_icon_picture(int size);

// The icon of every window the program builds from now on, at each size of
// kAppIconSizes. Main thread, once GTK has started.
void set_default_window_icon();

} // namespace orvan::shell
