/*
 * Polls the store connection's count of uses on a timer and, after a tick in which it did not
 * change, has the connection release its memory and then calls the allocator hook.
 */
#include "api/idle_memory.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace orvan::api {

bool IdleWatch::quiet(std::uint64_t uses) {
    const bool unchanged = seen_ == uses;
    seen_ = uses;
    // Looks at counts 5, 5, 5 answer false, true, false: the first has nothing to compare with,
    // the third finds 5 already released.
    if (!unchanged || released_at_ == uses)
        return false;
    released_at_ = uses;
    return true;
}

asio::awaitable<void> idle_memory_timer(std::function<std::shared_ptr<AppCore>()> core_source,
                                        std::function<void()> release_free,
                                        std::chrono::milliseconds tick) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    IdleWatch watch;
    for (;;) {
        timer.expires_after(tick);
        auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
        if (ec)
            co_return;
        auto core = core_source();
        if (!core || !core->db())
            continue;
        if (!watch.quiet(core->db()->uses()))
            continue;
        if (!core->db()->release_memory_if_free()) {
            // quiet() has already noted this count as released, so without the reset an unchanged
            // count would not be tried again.
            watch.not_released();
            continue;
        }
        if (release_free)
            release_free();
    }
}

} // namespace orvan::api
