#pragma once

#include "crypto/pgp/fault.hpp"

#include <vector>

namespace orvan::crypto::pgp {

// Packet tags used here.
enum Tag : int {
    kPkesk = 1,
    kSignature = 2,
    kSkesk = 3,
    kOnePassSignature = 4,
    kSecretKey = 5,
    kPublicKey = 6,
    kSecretSubkey = 7,
    kCompressed = 8,
    kSymEncrypted = 9,
    kMarker = 10,
    kLiteral = 11,
    kTrust = 12,
    kUserId = 13,
    kPublicSubkey = 14,
    kUserAttribute = 17,
    kSeipd = 18,
    kMdc = 19,
    kAeadEncrypted = 20,
    kPadding = 21,
};

struct Packet {
    int tag = 0;
    Bytes body;
};

// Splits a byte string into packets (old and new header formats, partial
// body lengths, the old indeterminate length). Anything malformed or cut
// short is a fault; nothing is guessed.
Result<std::vector<Packet>> read_packets(ByteView data);

// A packet whose body is a range of the buffer it was read from.
struct PacketView {
    int tag = 0;
    std::span<std::uint8_t> body;
};

// read_packets without copying: the chunks of a body in partial lengths are
// joined where they lie (the buffer is rewritten), and every body points into
// the buffer, which must outlive the result.
Result<std::vector<PacketView>> read_packets_in_place(std::span<std::uint8_t> data);

// Appends one packet with a new-format header.
void write_packet(Bytes& out, int tag, ByteView body);

} // namespace orvan::crypto::pgp
