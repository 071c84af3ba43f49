#pragma once

#include <cstdint>
#include <string>
#include <system_error>
#include <utility>

namespace orvan::protocol {

// The one error of the mail-protocol layer. The numbering is fixed: callers
// above may store or compare the kind.
enum class ProtocolErrorKind : std::uint8_t {
    Io = 0,
    Protocol = 1,
    Auth = 2,
    Tls = 3,
    Timeout = 4,
    Unsupported = 5,
    ServerLimit = 6,
    NotFound = 7,
};

struct [[nodiscard]] ProtocolError {
    ProtocolErrorKind kind;
    std::string detail;

    static ProtocolError io(std::string t) { return {ProtocolErrorKind::Io, std::move(t)}; }
    // A byte-stream failure carries the system's own description.
    static ProtocolError io(const std::error_code& ec) { return io(ec.message()); }
    static ProtocolError protocol(std::string t) {
        return {ProtocolErrorKind::Protocol, std::move(t)};
    }
    static ProtocolError auth(std::string t) { return {ProtocolErrorKind::Auth, std::move(t)}; }
    static ProtocolError tls(std::string t) { return {ProtocolErrorKind::Tls, std::move(t)}; }
    static ProtocolError timeout(std::string t) {
        return {ProtocolErrorKind::Timeout, std::move(t)};
    }
    static ProtocolError unsupported(std::string t) {
        return {ProtocolErrorKind::Unsupported, std::move(t)};
    }
    static ProtocolError server_limit(std::string t) {
        return {ProtocolErrorKind::ServerLimit, std::move(t)};
    }
    static ProtocolError not_found(std::string t) {
        return {ProtocolErrorKind::NotFound, std::move(t)};
    }

    bool is_timeout() const { return kind == ProtocolErrorKind::Timeout; }
    bool is_auth() const { return kind == ProtocolErrorKind::Auth; }

    // The user-facing text: the kind's prefix followed by the detail.
    std::string text() const;

    bool operator==(const ProtocolError&) const = default;
};

std::string format_protocol_error(const ProtocolError& error);

} // namespace orvan::protocol
