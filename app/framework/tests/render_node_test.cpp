#include "framework/render_node.hpp"

#include "crypto/tests/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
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
        crypto::testing::TempDir dir;
        for (const char* name : c.files)
            std::ofstream(dir.path() / name).put('\0');
        EXPECT_EQ(has_gpu_render_node(dir.path()), c.gpu);
    }
    EXPECT_FALSE(has_gpu_render_node("/nonexistent/dri"));
}

} // namespace
} // namespace orvan::framework
