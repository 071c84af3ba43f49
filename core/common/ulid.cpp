#include "common/ulid.hpp"

#include "common/time.hpp"

#include <array>

namespace orvan {

std::string make_ulid(std::uint64_t unix_ms, std::span<const std::uint8_t, 10> random) {
    static constexpr char crockford[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    // 128 bits: 48 of time then 80 of randomness, written as 26 groups of 5
    // bits; the first character carries only 3 of them.
    std::array<std::uint8_t, 16> raw{};
    unix_ms &= (std::uint64_t{1} << 48) - 1;
    for (int i = 0; i < 6; ++i)
        raw[i] = static_cast<std::uint8_t>(unix_ms >> (40 - 8 * i));
    for (int i = 0; i < 10; ++i)
        raw[6 + i] = random[i];
    std::string out(26, '0');
    // Bit position 0 is the most significant of a 130-bit number whose top two
    // bits are zero.
    for (int c = 0; c < 26; ++c) {
        unsigned v = 0;
        for (int b = 0; b < 5; ++b) {
            int bit = c * 5 + b - 2; // index into the 128 bits
            unsigned set = 0;
            if (bit >= 0)
                set = raw[bit / 8] >> (7 - bit % 8) & 1;
            v = v << 1 | set;
        }
        out[c] = crockford[v];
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
