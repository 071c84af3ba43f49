#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace orvan::platform {

struct RandomError {
    int errno_value = 0;
    std::string text() const;
};

// Fills `out` from the kernel's cryptographic random source (getrandom(2)).
// A failure is reported, never papered over with weaker randomness.
std::expected<void, RandomError> random_bytes(std::span<std::uint8_t> out);

// The same source for identifiers made by the thousand (a row's id, a
// temporary file's name), which need it unpredictable and unique but not
// secret: each thread draws a block of it at a time and hands it out piece
// by piece, instead of a system call for every ten bytes. A forked child
// draws afresh and never repeats what its parent hands out. Never for keys
// or nonces, which take random_bytes.
std::expected<void, RandomError> random_bytes_for_ids(std::span<std::uint8_t> out);

} // namespace orvan::platform
