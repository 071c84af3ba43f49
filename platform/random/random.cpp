#include "platform/random/random.hpp"

#include <cerrno>
#include <cstring>
#include <sys/random.h>

namespace orvan::platform {

std::string RandomError::text() const {
    return std::string("random source failed: ") + std::strerror(errno_value);
}

std::expected<void, RandomError> random_bytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(RandomError{errno});
        }
        done += static_cast<std::size_t>(n);
    }
    return {};
}

} // namespace orvan::platform
