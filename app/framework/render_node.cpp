/*
 * Checks for a usable GPU device and combines that answer with the environment to choose how the
 * web views paint.
 */
#include "framework/render_node.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include <system_error>

namespace orvan::framework {

bool has_gpu_render_node(const std::filesystem::path& folder) {
    std::error_code error;
    // A missing or unreadable folder sets the error instead of throwing, so the answer is false.
    for (std::filesystem::directory_iterator it(folder, error), end; !error && it != end;
         it.increment(error)) {
        const auto& path = it->path();
        if (path.filename().string().starts_with("renderD") &&
            ::access(path.c_str(), R_OK | W_OK) == 0)
            return true;
    }
    return false;
}

bool views_paint_on_cpu(bool gpu, bool automation) {
    // Read as WebKit reads it: set and not "0".
    const char* disabled = std::getenv("WEBKIT_DISABLE_COMPOSITING_MODE");
    // A value of "1" wins even with a GPU or under automation.
    if (disabled && std::strcmp(disabled, "0") != 0)
        return true;
    return !gpu && !automation;
}

} // namespace orvan::framework
