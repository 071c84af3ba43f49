#include "common/time.hpp"

#include <chrono>

namespace orvan {

std::int64_t now_unix_ms() {
    using namespace std::chrono;
    auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::int64_t>(ms);
}

} // namespace orvan
