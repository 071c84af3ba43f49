#pragma once

// Whether this process may draw with a GPU: the kernel gives every GPU that
// renders a render node ("renderD128" and on) under /dev/dri, and a process
// must be able to open it. Without one, all GL is a software rasteriser
// (llvmpipe: under Xvfb, in most virtual machines and remote desktops).

#include <filesystem>

namespace orvan::framework {

inline constexpr const char* kRenderNodeFolder = "/dev/dri";

// True when the folder holds a render node this process can read and write.
bool has_gpu_render_node(const std::filesystem::path& folder = kRenderNodeFolder);

// Whether the web views paint on the CPU: without a GPU, except under a
// test's WebDriver (whose screenshots need the compositor), or when
// WEBKIT_DISABLE_COMPOSITING_MODE turns the compositor off.
bool views_paint_on_cpu(bool gpu, bool automation);

} // namespace orvan::framework
