/*
 * Turns failures of the lower layers into ApiError and renders its display text. The mappers take
 * the source error's text at once, so the result owns its string and may outlive that error.
 * map_sync_error unwraps first: protocol and store failures go through their own layer's mapper
 * and read the same as outside a sync.
 */
#include "api/api_error.hpp"

#include "crypto/error.hpp"
#include "protocol/error.hpp"
#include "store/error.hpp"
#include "sync/sync_error.hpp"

namespace orvan::api {

std::string ApiError::text() const {
    const char* prefix = "";
    switch (kind_) {
    case Kind::Store:
        prefix = "存储层: ";
        break;
    case Kind::Crypto:
        prefix = "密钥层: ";
        break;
    case Kind::Protocol:
        prefix = "协议层: ";
        break;
    case Kind::Config:
        prefix = "配置缺失或非法: ";
        break;
    case Kind::NotFound:
        prefix = "目标不存在: ";
        break;
    case Kind::Locked:
        prefix = "凭据库锁定: ";
        break;
    }
    return prefix + detail_;
}

ApiError map_store_error(const store::StoreError& error) {
    return ApiError::store(error.text());
}

ApiError map_crypto_error(const crypto::CryptoError& error) {
    return ApiError::crypto(error.text());
}

ApiError map_protocol_error(const protocol::ProtocolError& error) {
    return ApiError::protocol(protocol::format_protocol_error(error));
}

ApiError map_dpapi_error(std::string text) {
    return ApiError::crypto("dpapi: " + text);
}

ApiError map_lock_poison() {
    return ApiError::store(std::string("db poisoned: ") + kPoisonedLockText);
}

ApiError map_sync_error(const sync::SyncError& error) {
    switch (error.kind()) {
    case sync::SyncError::Kind::Protocol:
        // The kind decides which accessor may be dereferenced: protocol() only under
        // Kind::Protocol, store() only under Kind::Store.
        return map_protocol_error(*error.protocol());
    case sync::SyncError::Kind::Store:
        return map_store_error(*error.store());
    case sync::SyncError::Kind::Poisoned:
    case sync::SyncError::Kind::Config:
        break;
    }
    return ApiError::config(error.text());
}

} // namespace orvan::api
