#include "crypto/pgp/packet.hpp"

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
        return (std::size_t(first - 192) << 8) + second + 192;
    }
    if (first == 255)
        return TRY(r.u32());
    partial = true;
    return std::size_t(1) << (first & 0x1f);
}

} // namespace

Result<std::vector<Packet>> read_packets(ByteView data) {
    std::vector<Packet> packets;
    Reader r(data, "packet");
    while (!r.at_end()) {
        auto ctb = TRY(r.u8());
        if (!(ctb & 0x80))
            return fail("invalid packet header");
        Packet p;
        if (ctb & 0x40) {
            p.tag = ctb & 0x3f;
            bool partial = false;
            auto len = TRY(new_length(r, partial));
            if (partial && len < 512)
                return fail("first partial body length below 512 octets");
            put(p.body, TRY(r.take(len)));
            while (partial) {
                len = TRY(new_length(r, partial));
                put(p.body, TRY(r.take(len)));
            }
        } else {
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
                len = r.remaining();
                break;
            }
            put(p.body, TRY(r.take(len)));
        }
        if (p.tag == 0)
            return fail("packet with reserved tag 0");
        packets.push_back(std::move(p));
    }
    return packets;
}

void write_packet(Bytes& out, int tag, ByteView body) {
    out.push_back(std::uint8_t(0xC0 | tag));
    std::size_t n = body.size();
    if (n < 192) {
        out.push_back(std::uint8_t(n));
    } else if (n < 8384) {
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
