#pragma once

#include "common/bytes.hpp"
#include "common/try.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

// The packet layer reports its faults as plain descriptions; the public
// operations put their step prefix in front and turn them into CryptoError.
namespace orvan::crypto::pgp {

struct Fault {
    std::string text;
};

template <class T> using Result = std::expected<T, Fault>;

inline std::unexpected<Fault> fail(std::string text) {
    return std::unexpected(Fault{std::move(text)});
}

// A bounds-checked cursor over packet bodies: every read past the end is a
// "truncated" fault instead of undefined behaviour.
class Reader {
public:
    explicit Reader(ByteView data, std::string_view what = "packet") : data_(data), what_(what) {}

    bool at_end() const { return pos_ >= data_.size(); }
    std::size_t remaining() const { return data_.size() - pos_; }
    std::size_t pos() const { return pos_; }

    Result<std::uint8_t> u8() {
        if (remaining() < 1)
            return truncated();
        return data_[pos_++];
    }
    Result<std::uint16_t> u16() {
        if (remaining() < 2)
            return truncated();
        std::uint16_t v = std::uint16_t(data_[pos_] << 8 | data_[pos_ + 1]);
        pos_ += 2;
        return v;
    }
    Result<std::uint32_t> u32() {
        if (remaining() < 4)
            return truncated();
        std::uint32_t v = std::uint32_t(data_[pos_]) << 24 | std::uint32_t(data_[pos_ + 1]) << 16 |
                          std::uint32_t(data_[pos_ + 2]) << 8 | data_[pos_ + 3];
        pos_ += 4;
        return v;
    }
    Result<ByteView> take(std::size_t n) {
        if (remaining() < n)
            return truncated();
        auto v = data_.subspan(pos_, n);
        pos_ += n;
        return v;
    }
    ByteView rest() {
        auto v = data_.subspan(pos_);
        pos_ = data_.size();
        return v;
    }
    // A multiprecision integer: two-octet bit count, then the big-endian bytes.
    Result<ByteView> mpi() {
        auto bits = u16();
        if (!bits)
            return std::unexpected(bits.error());
        return take((std::size_t(*bits) + 7) / 8);
    }

private:
    std::unexpected<Fault> truncated() const { return fail("truncated " + std::string(what_)); }

    ByteView data_;
    std::size_t pos_ = 0;
    std::string_view what_;
};

inline void put_u8(Bytes& out, std::uint8_t v) {
    out.push_back(v);
}
inline void put_u16(Bytes& out, std::uint16_t v) {
    out.push_back(std::uint8_t(v >> 8));
    out.push_back(std::uint8_t(v));
}
inline void put_u32(Bytes& out, std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8)
        out.push_back(std::uint8_t(v >> s));
}
inline void put(Bytes& out, ByteView v) {
    out.insert(out.end(), v.begin(), v.end());
}
inline void put(Bytes& out, std::string_view v) {
    put(out, as_bytes(v));
}

// Writes an MPI, dropping leading zero bytes as the format requires.
inline void put_mpi(Bytes& out, ByteView v) {
    std::size_t i = 0;
    while (i < v.size() && v[i] == 0)
        ++i;
    auto digits = v.subspan(i);
    std::uint16_t bits = 0;
    if (!digits.empty()) {
        int top = 8;
        while (top > 0 && !(digits[0] & (1u << (top - 1))))
            --top;
        bits = std::uint16_t((digits.size() - 1) * 8 + top);
    }
    put_u16(out, bits);
    put(out, digits);
}

// Left-pads a big-endian number to `size` bytes; nullopt-like empty result
// when it does not fit.
inline Bytes pad_left(ByteView v, std::size_t size) {
    std::size_t i = 0;
    while (v.size() - i > size && v[i] == 0)
        ++i;
    v = v.subspan(i);
    if (v.size() > size)
        return {};
    Bytes out(size - v.size(), 0);
    put(out, v);
    return out;
}

} // namespace orvan::crypto::pgp
