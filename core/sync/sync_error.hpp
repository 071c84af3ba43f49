#pragma once

#include "protocol/error.hpp"
#include "store/error.hpp"

#include <expected>
#include <string>
#include <variant>

namespace orvan::sync {

// The engine's one error: a protocol or store failure passed on, a database
// lock left unusable by an earlier holder, or missing settings.
class [[nodiscard]] SyncError {
public:
    enum class Kind { Protocol, Store, Poisoned, Config };

    SyncError(protocol::ProtocolError error) : value_(std::move(error)) {}
    SyncError(store::StoreError error) : value_(std::move(error)) {}
    static SyncError poisoned(std::string text) { return SyncError(Poisoned{std::move(text)}); }
    static SyncError config(std::string text) { return SyncError(Config{std::move(text)}); }

    Kind kind() const { return static_cast<Kind>(value_.index()); }
    const protocol::ProtocolError* protocol() const {
        return std::get_if<protocol::ProtocolError>(&value_);
    }
    const store::StoreError* store() const { return std::get_if<store::StoreError>(&value_); }
    // The carried text of Poisoned and Config; empty for the others.
    std::string detail() const;
    // "protocol: {}", "store: {}", "db poisoned: {}" or "配置缺失: {}".
    std::string text() const;

private:
    struct Poisoned {
        std::string text;
    };
    struct Config {
        std::string text;
    };
    explicit SyncError(Poisoned p) : value_(std::move(p)) {}
    explicit SyncError(Config c) : value_(std::move(c)) {}

    std::variant<protocol::ProtocolError, store::StoreError, Poisoned, Config> value_;
};

template <class T> using SyncResult = std::expected<T, SyncError>;

} // namespace orvan::sync
