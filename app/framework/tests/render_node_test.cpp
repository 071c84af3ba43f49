/*
 * Checks the two answers that decide whether web views paint on the CPU: whether a device folder
 * offers a usable render node, and what follows from that, from automation and from
 * WEBKIT_DISABLE_COMPOSITING_MODE. The first test builds its device folders from ordinary files.
 * The second changes the environment of the whole test process and restores it at the end.
 */
#include "framework/render_node.hpp"

#include "crypto/tests/temp_dir.hpp"

#include <gtest/gtest.h>

#include <glib.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace orvan::framework {
namespace {

TEST(RenderNode, OnlyARenderNodeThatCanBeOpenedCountsAsAGpu) {
    struct Case {
        const char* what;
        std::vector<const char*> files;
        bool gpu;
    };
    const Case cases[] = {
        {"a render node", {"card0", "renderD128"}, true},
        {"a display card only (no rendering for this process)", {"card0"}, false},
        {"nothing", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // A new folder for each case, so that a renderD128 left from an earlier one cannot count.
        crypto::testing::TempDir dir;
        for (const char* name : c.files)
            std::ofstream(dir.path() / name).put('\0');
        EXPECT_EQ(has_gpu_render_node(dir.path()), c.gpu);
    }
    // A missing folder is a plain "no", not an exception.
    EXPECT_FALSE(has_gpu_render_node("/nonexistent/dri"));
}

TEST(RenderNode, TheViewsPaintOnTheCpuWithoutAGpuOrWithTheCompositorOff) {
    struct Case {
        const char* compositing_off; // WEBKIT_DISABLE_COMPOSITING_MODE, nullptr: unset
        bool gpu;
        bool automation;
        bool cpu;
    };
    // The variable set to "1" outranks both a GPU and automation; automation in turn outranks a
    // missing GPU.
    const Case cases[] = {
        {nullptr, false, false, true},
        {nullptr, true, false, false},
        // WebDriver's screenshots need the compositor.
        {nullptr, false, true, false},
        {"1", true, false, true},
        {"1", false, true, true},
        {"", true, false, true},
        // WebKit reads "0" as the compositor left on.
        {"0", true, false, false},
        {"0", false, false, true},
    };
    // Copied, because the pointer from g_getenv may not survive the next g_setenv.
    std::optional<std::string> before;
    if (const char* value = g_getenv("WEBKIT_DISABLE_COMPOSITING_MODE"))
        before = value;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.compositing_off ? c.compositing_off : "(unset)") +
                     (c.gpu ? " gpu" : "") + (c.automation ? " automation" : ""));
        if (c.compositing_off)
            g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", c.compositing_off, TRUE);
        else
            g_unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
        // A mismatch is recorded without leaving the function, so the restoring code below still
        // runs.
        EXPECT_EQ(views_paint_on_cpu(c.gpu, c.automation), c.cpu);
    }
    if (before)
        g_setenv("WEBKIT_DISABLE_COMPOSITING_MODE", before->c_str(), TRUE);
    else
        g_unsetenv("WEBKIT_DISABLE_COMPOSITING_MODE");
}

} // namespace
} // namespace orvan::framework
