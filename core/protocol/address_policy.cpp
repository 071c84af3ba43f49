#include "protocol/address_policy.hpp"

#include <array>
#include <cstdint>

namespace orvan::protocol {

namespace {

struct V4Range {
    std::uint32_t base;
    int prefix;
};

constexpr std::uint32_t v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    return (std::uint32_t{a} << 24) | (std::uint32_t{b} << 16) | (std::uint32_t{c} << 8) | d;
}

// Special-purpose IPv4 ranges that are not globally reachable (IANA registry).
constexpr std::array kRefusedV4{
    V4Range{v4(0, 0, 0, 0), 8},      V4Range{v4(10, 0, 0, 0), 8},
    V4Range{v4(100, 64, 0, 0), 10},  V4Range{v4(127, 0, 0, 0), 8},
    V4Range{v4(169, 254, 0, 0), 16}, V4Range{v4(172, 16, 0, 0), 12},
    V4Range{v4(192, 0, 0, 0), 24},   V4Range{v4(192, 0, 2, 0), 24},
    V4Range{v4(192, 88, 99, 0), 24}, V4Range{v4(192, 168, 0, 0), 16},
    V4Range{v4(198, 18, 0, 0), 15},  V4Range{v4(198, 51, 100, 0), 24},
    V4Range{v4(203, 0, 113, 0), 24}, V4Range{v4(224, 0, 0, 0), 4},
    V4Range{v4(240, 0, 0, 0), 4},
};

bool public_v4(std::uint32_t addr) {
    for (const auto& range : kRefusedV4) {
        const std::uint32_t mask = ~std::uint32_t{0} << (32 - range.prefix);
        if ((addr & mask) == range.base)
            return false;
    }
    return true;
}

std::uint32_t v4_at(const asio::ip::address_v6::bytes_type& b, std::size_t at) {
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) |
           (std::uint32_t{b[at + 2]} << 8) | b[at + 3];
}

bool all_zero(const asio::ip::address_v6::bytes_type& b, std::size_t from, std::size_t to) {
    for (std::size_t i = from; i < to; ++i)
        if (b[i] != 0)
            return false;
    return true;
}

bool public_v6(const asio::ip::address_v6& address) {
    const auto b = address.to_bytes();
    // ::ffff:a.b.c.d (mapped) and ::a.b.c.d (compatible, :: and ::1 among them).
    if (all_zero(b, 0, 10) && b[10] == 0xff && b[11] == 0xff)
        return public_v4(v4_at(b, 12));
    if (all_zero(b, 0, 12))
        return false;
    // 64:ff9b::/96 and 64:ff9b:1::/48, NAT64: the IPv4 address is the target.
    if (b[0] == 0x00 && b[1] == 0x64 && b[2] == 0xff && b[3] == 0x9b)
        return public_v4(v4_at(b, 12));
    // 2002::/16, 6to4: the relay reaches the IPv4 address in bits 16..47.
    if (b[0] == 0x20 && b[1] == 0x02)
        return public_v4(v4_at(b, 2));
    if ((b[0] & 0xfe) == 0xfc) // fc00::/7 unique local
        return false;
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) // fe80::/10 link-local
        return false;
    if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) // fec0::/10 site-local
        return false;
    if (b[0] == 0xff) // multicast
        return false;
    if (b[0] == 0x01 && b[1] == 0x00 && all_zero(b, 2, 8)) // 100::/64 discard
        return false;
    if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) // 2001:db8::/32
        return false;
    // Only 2000::/3 is handed out as global unicast.
    return (b[0] & 0xe0) == 0x20;
}

} // namespace

bool is_public_address(const asio::ip::address& address) {
    if (address.is_v4())
        return public_v4(address.to_v4().to_uint());
    return public_v6(address.to_v6());
}

} // namespace orvan::protocol
