/*
 * Draws random bytes from getrandom, directly or through a block that each thread keeps for
 * itself. random_bytes_for_ids serves requests from the block and refills it through random_bytes,
 * so both report failure the same way. A fork handler bumps a shared counter in the child, and a
 * block whose generation differs from the counter is discarded before use.
 */
#include "platform/random/random.hpp"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <pthread.h>
#include <sys/random.h>

namespace orvan::platform {

std::string RandomError::text() const {
    return std::string("random source failed: ") + std::strerror(errno_value);
}

std::expected<void, RandomError> random_bytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    // getrandom may return fewer bytes than asked for, so the loop requests the rest.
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

namespace {

// A fork copies every block with what it has not handed out yet; the
// child's blocks are dropped by their generation.
std::atomic<unsigned> fork_generation{0};

void after_fork_in_child() {
    fork_generation.fetch_add(1, std::memory_order_relaxed);
}

struct IdBlock {
    static constexpr std::size_t kSize = 512;
    std::array<std::uint8_t, kSize> bytes{};
    // Starts as fully used, so a thread's first non-empty request draws a block.
    std::size_t used = kSize;
    unsigned generation = 0;
};

} // namespace

std::expected<void, RandomError> random_bytes_for_ids(std::span<std::uint8_t> out) {
    // Registered before any block is filled.
    static const int registered = ::pthread_atfork(nullptr, nullptr, after_fork_in_child);
    (void)registered;
    thread_local IdBlock block;
    const unsigned generation = fork_generation.load(std::memory_order_relaxed);
    if (block.generation != generation) {
        block.generation = generation;
        block.used = IdBlock::kSize;
    }
    if (out.size() > IdBlock::kSize)
        return random_bytes(out);
    // A remainder too small for the request is dropped: with used at 505, a request for 10 finds 7
    // left, refills, and ends with used at 10.
    if (IdBlock::kSize - block.used < out.size()) {
        if (auto drawn = random_bytes(block.bytes); !drawn)
            return drawn;
        block.used = 0;
    }
    std::memcpy(out.data(), block.bytes.data() + block.used, out.size());
    // What was handed out is not kept.
    std::memset(block.bytes.data() + block.used, 0, out.size());
    block.used += out.size();
    return {};
}

} // namespace orvan::platform
