#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace orvan::crypto {

// The error of every crypto and key-store operation. The order of the kinds is
// fixed: layers above match on it and the texts reach the user.
class [[nodiscard]] CryptoError {
public:
    enum class Kind : std::uint8_t { Kdf, Aead, Format, Io, Dpapi, NotFound, Locked, Pgp };

    static CryptoError kdf(std::string detail) { return {Kind::Kdf, std::move(detail)}; }
    static CryptoError aead() { return {Kind::Aead, {}}; }
    static CryptoError format(std::string detail) { return {Kind::Format, std::move(detail)}; }
    static CryptoError io(std::string detail) { return {Kind::Io, std::move(detail)}; }
    static CryptoError dpapi(std::string detail) { return {Kind::Dpapi, std::move(detail)}; }
    static CryptoError not_found(std::string detail) { return {Kind::NotFound, std::move(detail)}; }
    static CryptoError locked() { return {Kind::Locked, {}}; }
    static CryptoError pgp(std::string detail) { return {Kind::Pgp, std::move(detail)}; }

    Kind kind() const { return kind_; }
    // The carried text; empty for Aead and Locked, which carry nothing.
    const std::string& detail() const { return detail_; }

    bool is_kdf() const { return kind_ == Kind::Kdf; }
    bool is_aead() const { return kind_ == Kind::Aead; }
    bool is_format() const { return kind_ == Kind::Format; }
    bool is_io() const { return kind_ == Kind::Io; }
    bool is_dpapi() const { return kind_ == Kind::Dpapi; }
    bool is_not_found() const { return kind_ == Kind::NotFound; }
    bool is_locked() const { return kind_ == Kind::Locked; }
    bool is_pgp() const { return kind_ == Kind::Pgp; }

    // The user-facing message, e.g. "format: secrets.enc 截断".
    std::string text() const;
    // The debugging form: the kind's name, plus the quoted text for kinds that
    // carry one, e.g. Format("secrets.enc 截断").
    std::string debug() const;

    bool operator==(const CryptoError&) const = default;

private:
    CryptoError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}

    Kind kind_;
    std::string detail_;
};

const char* kind_name(CryptoError::Kind kind);

template <typename T> using CryptoResult = std::expected<T, CryptoError>;

} // namespace orvan::crypto
