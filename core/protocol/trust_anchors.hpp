#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace orvan::protocol {

// One root certificate the program trusts, whole, in DER form: subject,
// public key and any name constraints travel inside it to the verifier.
struct BuiltinAnchor {
    std::string_view name;
    std::span<const std::uint8_t> der;
};

// The built-in roots, generated at build time; the only trust source.
std::span<const BuiltinAnchor> builtin_trust_anchors();

} // namespace orvan::protocol
