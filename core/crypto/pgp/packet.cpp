/*
 * Splits a byte string into OpenPGP packets and writes single packets. read_packets_in_place joins
 * the chunks of each body by moving them toward the front of the buffer and returns views into it;
 * read_packets runs it on a copy and gives each packet its own bytes. Both header formats are
 * read, but only the new one is written.
 */
#include "crypto/pgp/packet.hpp"

#include <cstring>
#include <string>

namespace orvan::crypto::pgp {

namespace {

// New-format body length; `partial` is set for a partial-length chunk.
Result<std::size_t> new_length(Reader& r, bool& partial) {
    partial = false;
    auto first = TRY(r.u8());
    if (first < 192)
        return first;
    if (first < 224) {
        auto second = TRY(r.u8());
        // Covers 192 to 8383: octets 195 and 40 give 3 * 256 + 40 + 192 = 1000.
        return (std::size_t(first - 192) << 8) + second + 192;
    }
    if (first == 255)
        return TRY(r.u32());
    partial = true;
    // The low five bits are a power of two: 233 gives 1 << 9, or 512.
    return std::size_t(1) << (first & 0x1f);
}

} // namespace

Result<std::vector<PacketView>> read_packets_in_place(std::span<std::uint8_t> data) {
    std::vector<PacketView> packets;
    Reader r(data, "packet");
    // Packet headers and chunk lengths are read ahead of `write`, where the
    // body bytes are moved down to, so what is still to be read is never
    // overwritten.
    std::size_t write = 0;
    auto keep = [&](ByteView chunk) {
        // Source and target can overlap, since a body often moves down by just its header's few
        // octets; memcpy would not be allowed here.
        std::memmove(data.data() + write, chunk.data(), chunk.size());
        write += chunk.size();
    };
    while (!r.at_end()) {
        auto ctb = TRY(r.u8());
        if (!(ctb & 0x80))
            return fail("invalid packet header");
        PacketView p;
        const std::size_t start = write;
        if (ctb & 0x40) {
            p.tag = ctb & 0x3f;
            bool partial = false;
            auto len = TRY(new_length(r, partial));
            if (partial && len < 512)
                return fail("first partial body length below 512 octets");
            keep(TRY(r.take(len)));
            // Runs up to and including the first chunk with a definite length, which may be zero.
            // The 512 minimum applies to the first chunk only.
            while (partial) {
                len = TRY(new_length(r, partial));
                keep(TRY(r.take(len)));
            }
        } else {
            // Old format: 0x99 holds tag 6 and length type 1, a two-octet length.
            p.tag = (ctb >> 2) & 0x0f;
            std::size_t len = 0;
            switch (ctb & 3) {
            case 0:
                len = TRY(r.u8());
                break;
            case 1:
                len = TRY(r.u16());
                break;
            case 2:
                len = TRY(r.u32());
                break;
            case 3:
                // No length is given, so the body takes all remaining input and this packet is the
                // last.
                len = r.remaining();
                break;
            }
            keep(TRY(r.take(len)));
        }
        if (p.tag == 0)
            return fail("packet with reserved tag 0");
        p.body = data.subspan(start, write - start);
        packets.push_back(p);
    }
    return packets;
}

Result<std::vector<Packet>> read_packets(ByteView data) {
    Bytes buffer(data.begin(), data.end());
    auto views = TRY(read_packets_in_place(buffer));
    std::vector<Packet> packets;
    packets.reserve(views.size());
    for (const auto& v : views)
        packets.push_back(Packet{v.tag, Bytes(v.body.begin(), v.body.end())});
    return packets;
}

void write_packet(Bytes& out, int tag, ByteView body) {
    out.push_back(std::uint8_t(0xC0 | tag));
    std::size_t n = body.size();
    if (n < 192) {
        out.push_back(std::uint8_t(n));
    } else if (n < 8384) {
        // The reverse of new_length: 1000 becomes 808, written as 195 and 40.
        n -= 192;
        out.push_back(std::uint8_t((n >> 8) + 192));
        out.push_back(std::uint8_t(n));
    } else {
        out.push_back(255);
        put_u32(out, std::uint32_t(n));
    }
    put(out, body);
}

} // namespace orvan::crypto::pgp
