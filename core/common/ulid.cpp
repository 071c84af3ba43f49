#include "common/ulid.hpp"

#include "common/time.hpp"

#include <array>

namespace orvan {

std::string make_ulid(std::uint64_t unix_ms, std::span<const std::uint8_t, 10> random) {
    static constexpr char crockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    // 128 bits: 48 of time then 80 of randomness, written as 26 groups of 5
    // bits; the first character carries only 3 of them. They are held as two
    // halves and taken five at a time from the least significant end: a sync
    // makes one a message, and walking them bit by bit cost some 2,500
    // instructions each.
    std::uint64_t high = (unix_ms & ((std::uint64_t{1} << 48) - 1)) << 16 |
                         std::uint64_t{random[0]} << 8 | random[1];
    std::uint64_t low = 0;
    for (int i = 2; i < 10; ++i)
        low = low << 8 | random[i];
    std::string out(26, '0');
    for (int c = 25; c >= 0; --c) {
        out[c] = crockford[low & 31];
        low = low >> 5 | high << 59;
        high >>= 5;
    }
    return out;
}

std::expected<std::string, platform::RandomError> new_ulid() {
    std::array<std::uint8_t, 10> random{};
    // A sync makes one a message.
    auto ok = platform::random_bytes_for_ids(random);
    if (!ok)
        return std::unexpected(ok.error());
    return make_ulid(static_cast<std::uint64_t>(now_unix_ms()), random);
}

} // namespace orvan
