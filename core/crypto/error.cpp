/*
 * Turns a CryptoError into words: text() gives the message for the user, debug() a compact form
 * built on kind_name(). Both go by the kind, and only kinds with a detail show it.
 */
#include "crypto/error.hpp"

namespace orvan::crypto {

const char* kind_name(CryptoError::Kind kind) {
    switch (kind) {
    case CryptoError::Kind::Kdf:
        return "Kdf";
    case CryptoError::Kind::Aead:
        return "Aead";
    case CryptoError::Kind::Format:
        return "Format";
    case CryptoError::Kind::Io:
        return "Io";
    case CryptoError::Kind::Dpapi:
        return "Dpapi";
    case CryptoError::Kind::NotFound:
        return "NotFound";
    case CryptoError::Kind::Locked:
        return "Locked";
    case CryptoError::Kind::Pgp:
        return "Pgp";
    }
    // Reached only by a value outside the enumerators. With no default case, compilers can warn
    // when a new kind is left out.
    return "Unknown";
}

std::string CryptoError::text() const {
    switch (kind_) {
    case Kind::Kdf:
        return "kdf: " + detail_;
    case Kind::Aead:
        return "aead: 密文校验失败或已篡改";
    case Kind::Format:
        return "format: " + detail_;
    case Kind::Io:
        return "io: " + detail_;
    case Kind::Dpapi:
        return "dpapi: " + detail_;
    case Kind::NotFound:
        return "cred_ref 不存在: " + detail_;
    case Kind::Locked:
        return "凭据库处于锁定状态，需要先解锁";
    case Kind::Pgp:
        return "pgp: " + detail_;
    }
    return detail_;
}

std::string CryptoError::debug() const {
    std::string out = kind_name(kind_);
    if (kind_ == Kind::Aead || kind_ == Kind::Locked)
        return out;
    out += "(\"";
    for (char c : detail_) {
        // Quotes and backslashes are escaped so the closing quote stays unambiguous: a"b under Io
        // gives Io("a\"b"). Other characters, line breaks included, pass unchanged.
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    out += "\")";
    return out;
}

} // namespace orvan::crypto
