#pragma once

// Gives memory back while the program sits idle: the store's page cache,
// filled by lists, searches and syncs, and what the allocator keeps of the
// blocks freed since.

#include "api/core.hpp"

#include <asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

namespace orvan::api {

// Decides, one look at a time, when the connection has been left alone long
// enough: a look that finds the same count of uses as the look before (a
// whole tick without use) says to release, once for each spell of use.
class IdleWatch {
public:
    // `uses`: the connection's count of uses now. True when memory should be
    // released now.
    bool quiet(std::uint64_t uses);
    // The release did not happen (the connection was busy): the next quiet
    // look asks again.
    void not_released() { released_at_.reset(); }

private:
    std::optional<std::uint64_t> seen_;
    std::optional<std::uint64_t> released_at_;
};

// A tick of some seconds: a reader who pauses on a message that long loses
// nothing that matters (its next query decrypts a few pages again), and an
// idle window gives its memory back within two ticks.
inline constexpr std::chrono::milliseconds kIdleMemoryTick{3000};

// Runs until its runtime stops: every `tick`, when `core_source` gives a core
// whose connection went unused for the whole tick after being used, the
// connection's unused cache is released and then `release_free` is called
// (the allocator's own release of free memory).
asio::awaitable<void> idle_memory_timer(std::function<std::shared_ptr<AppCore>()> core_source,
                                        std::function<void()> release_free,
                                        std::chrono::milliseconds tick = kIdleMemoryTick);

} // namespace orvan::api
