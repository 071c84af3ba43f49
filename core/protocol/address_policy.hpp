#pragma once

#include <asio/ip/address.hpp>

#include <functional>

namespace orvan::protocol {

// Whether a connection the program makes for outside content (a remote image
// named in a message) may go to this address.
using AddressPolicy = std::function<bool(const asio::ip::address&)>;

// True only for globally reachable unicast addresses. Refused: unspecified,
// loopback, private (10/8, 172.16/12, 192.168/16, fc00::/7), shared (100.64/10),
// link-local (169.254/16, fe80::/10), site-local (fec0::/10), multicast,
// broadcast, reserved and documentation ranges, and every IPv6 form that
// carries an IPv4 address (mapped, compatible, NAT64, 6to4) whose IPv4
// address is refused.
bool is_public_address(const asio::ip::address& address);

} // namespace orvan::protocol
