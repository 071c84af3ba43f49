#pragma once

#include "common/bytes.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>

namespace orvan {

// Wipes memory in a way the compiler may not optimise away.
void secure_zero(void* data, std::size_t size);

// A byte buffer for keys, passwords and other secrets: it is wiped when
// destroyed or reassigned, can be moved but not copied implicitly.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : data_(size, 0) {}
    explicit SecretBytes(ByteView bytes) : data_(bytes.begin(), bytes.end()) {}
    static SecretBytes from_text(std::string_view text) { return SecretBytes(as_bytes(text)); }
    ~SecretBytes() { wipe(); }

    SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)) { other.data_.clear(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            wipe();
            data_ = std::move(other.data_);
            other.data_.clear();
        }
        return *this;
    }
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    SecretBytes clone() const { return SecretBytes(view()); }

    std::uint8_t* data() { return data_.data(); }
    const std::uint8_t* data() const { return data_.data(); }
    std::size_t size() const { return data_.size(); }
    bool empty() const { return data_.empty(); }
    std::span<std::uint8_t> span() { return data_; }
    ByteView view() const { return data_; }
    std::string_view text() const { return as_text(data_); }

    bool operator==(const SecretBytes& other) const;

private:
    void wipe() {
        if (!data_.empty())
            secure_zero(data_.data(), data_.size());
    }
    Bytes data_;
};

} // namespace orvan
