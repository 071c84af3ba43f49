#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>

namespace orvan::crypto {
class CryptoError;
}
namespace orvan::protocol {
struct ProtocolError;
}
namespace orvan::store {
class StoreError;
}
namespace orvan::sync {
class SyncError;
}

namespace orvan::api {

// The one error of every core operation. It carries only text: a lower
// layer's error is formatted once, when it is wrapped, and then dropped. The
// order of the kinds is fixed; the prefixes are what the pages show.
class [[nodiscard]] ApiError {
public:
    enum class Kind : std::uint8_t { Store, Crypto, Protocol, Config, NotFound, Locked };

    static ApiError store(std::string detail) { return {Kind::Store, std::move(detail)}; }
    static ApiError crypto(std::string detail) { return {Kind::Crypto, std::move(detail)}; }
    static ApiError protocol(std::string detail) { return {Kind::Protocol, std::move(detail)}; }
    static ApiError config(std::string detail) { return {Kind::Config, std::move(detail)}; }
    static ApiError not_found(std::string detail) { return {Kind::NotFound, std::move(detail)}; }
    static ApiError locked(std::string detail) { return {Kind::Locked, std::move(detail)}; }

    Kind kind() const { return kind_; }
    bool is_store() const { return kind_ == Kind::Store; }
    bool is_crypto() const { return kind_ == Kind::Crypto; }
    bool is_protocol() const { return kind_ == Kind::Protocol; }
    bool is_config() const { return kind_ == Kind::Config; }
    bool is_not_found() const { return kind_ == Kind::NotFound; }
    bool is_locked() const { return kind_ == Kind::Locked; }

    // The carried text, without the kind's prefix.
    const std::string& detail() const { return detail_; }
    // The display text: the kind's prefix followed by the carried text.
    std::string text() const;

    bool operator==(const ApiError&) const = default;

private:
    ApiError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

template <class T> using ApiResult = std::expected<T, ApiError>;

// The error string a command answers for an ApiError.
inline std::string format_api_error(const ApiError& error) {
    return error.text();
}

// What a lock left unusable by a holder that failed inside it reports.
inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

ApiError map_store_error(const store::StoreError& error);
// Every kind, a locked credential store included, becomes Crypto.
ApiError map_crypto_error(const crypto::CryptoError& error);
ApiError map_protocol_error(const protocol::ProtocolError& error);
// A failure of the user sealer (our stand-in for DPAPI), given as its text.
ApiError map_dpapi_error(std::string text);
// The database connection refused because an earlier holder failed inside.
ApiError map_lock_poison();
// Protocol and store failures keep their own kinds; the engine's own text
// failures become Config with the engine's display text.
ApiError map_sync_error(const sync::SyncError& error);

} // namespace orvan::api
