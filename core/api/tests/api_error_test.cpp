/*
 * Checks the kind and the exact user-visible text of ApiError in three table-driven tests. The
 * first builds errors through ApiError's own factories, the second passes store, crypto and
 * protocol errors through their mappers, and the third does the same for sync errors, which either
 * wrap a lower error or carry just a text. Texts are compared whole, so a changed prefix, or one
 * added a second time on the way up, fails.
 */
#include "api/api_error.hpp"

#include "crypto/error.hpp"
#include "protocol/error.hpp"
#include "store/error.hpp"
#include "sync/sync_error.hpp"

#include <gtest/gtest.h>

namespace orvan::api {
namespace {

TEST(ApiError, EveryKindShowsItsPrefix) {
    struct Case {
        ApiError error;
        ApiError::Kind kind;
        const char* text;
    };
    const Case cases[] = {
        {ApiError::store("x"), ApiError::Kind::Store, "存储层: x"},
        {ApiError::crypto("x"), ApiError::Kind::Crypto, "密钥层: x"},
        {ApiError::protocol("x"), ApiError::Kind::Protocol, "协议层: x"},
        {ApiError::config("x"), ApiError::Kind::Config, "配置缺失或非法: x"},
        {ApiError::not_found("folder 7"), ApiError::Kind::NotFound, "目标不存在: folder 7"},
        {ApiError::locked("x"), ApiError::Kind::Locked, "凭据库锁定: x"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error.kind(), c.kind);
        EXPECT_EQ(format_api_error(c.error), c.text);
    }
    // The order of the kinds is part of the contract.
    EXPECT_EQ(static_cast<int>(ApiError::Kind::Store), 0);
    // Store at 0 and Locked at 5 pin both ends, so a kind inserted between them moves Locked and
    // fails here.
    EXPECT_EQ(static_cast<int>(ApiError::Kind::Locked), 5);
}

TEST(ApiError, MappersFormatTheLowerErrorOnce) {
    struct Case {
        ApiError error;
        const char* text;
    };
    // In the first case the store error already reads "sql: no such table: x" and the mapper adds
    // just "存储层: "; the engine's code 1 does not show in the text.
    const Case cases[] = {
        {map_store_error(store::StoreError(store::DbError::engine(1, "no such table: x"))),
         "存储层: sql: no such table: x"},
        {map_store_error(store::StoreError::not_found("message 3")),
         "存储层: not found: message 3"},
        {map_crypto_error(crypto::CryptoError::aead()), "密钥层: aead: 密文校验失败或已篡改"},
        // A locked credential store is a Crypto error here, not Locked.
        {map_crypto_error(crypto::CryptoError::locked()), "密钥层: 凭据库处于锁定状态，需要先解锁"},
        {map_protocol_error(protocol::ProtocolError::auth("bad password")),
         "协议层: 认证失败: bad password"},
        {map_dpapi_error("CryptUnprotectData 失败"), "密钥层: dpapi: CryptUnprotectData 失败"},
        {map_lock_poison(), "存储层: db poisoned: poisoned lock: another task failed inside"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.error.text(), c.text);
    // The loop above looks at texts alone, so the kind of the locked case is checked separately.
    EXPECT_TRUE(map_crypto_error(crypto::CryptoError::locked()).is_crypto());
}

TEST(ApiError, SyncErrorsKeepProtocolAndStoreApartAndFoldTextsIntoConfig) {
    struct Case {
        sync::SyncError error;
        ApiError::Kind kind;
        const char* text;
    };
    // The poisoned lock text goes under 存储层 through map_lock_poison but under the Config prefix
    // here, because this sync error holds a text and no store error.
    const Case cases[] = {
        {sync::SyncError(protocol::ProtocolError::timeout("read")), ApiError::Kind::Protocol,
         "协议层: 超时: read"},
        {sync::SyncError(store::StoreError::io("disk full")), ApiError::Kind::Store,
         "存储层: io: disk full"},
        {sync::SyncError::poisoned(kPoisonedLockText), ApiError::Kind::Config,
         "配置缺失或非法: db poisoned: poisoned lock: another task failed inside"},
        {sync::SyncError::config("imap_host"), ApiError::Kind::Config,
         "配置缺失或非法: 配置缺失: imap_host"},
    };
    for (const auto& c : cases) {
        auto mapped = map_sync_error(c.error);
        EXPECT_EQ(mapped.kind(), c.kind);
        EXPECT_EQ(mapped.text(), c.text);
    }
}

} // namespace
} // namespace orvan::api
