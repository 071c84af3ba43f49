/*
 * Turns a ProtocolError into its user-facing text by putting a fixed prefix for its kind before
 * the detail; the member function and the free function give the same string.
 */
#include "protocol/error.hpp"

#include <string_view>

namespace orvan::protocol {

namespace {

std::string_view prefix(ProtocolErrorKind kind) {
    switch (kind) {
    case ProtocolErrorKind::Io:
        return "io: ";
    case ProtocolErrorKind::Protocol:
        return "协议响应异常: ";
    case ProtocolErrorKind::Auth:
        return "认证失败: ";
    case ProtocolErrorKind::Tls:
        return "tls: ";
    case ProtocolErrorKind::Timeout:
        return "超时: ";
    case ProtocolErrorKind::Unsupported:
        return "不支持: ";
    case ProtocolErrorKind::ServerLimit:
        return "超过服务器限制: ";
    case ProtocolErrorKind::NotFound:
        return "目标不存在: ";
    }
    // Reached only when the kind holds a value outside the enumerators; such an error reads like a
    // Protocol one.
    return "协议响应异常: ";
}

} // namespace

std::string format_protocol_error(const ProtocolError& error) {
    std::string out(prefix(error.kind));
    out += error.detail;
    return out;
}

std::string ProtocolError::text() const {
    return format_protocol_error(*this);
}

} // namespace orvan::protocol
