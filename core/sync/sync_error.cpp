/*
 * Turns a SyncError into text: a prefix chosen by its kind, then the text of the wrapped error or
 * the carried one.
 */
#include "sync/sync_error.hpp"

namespace orvan::sync {

std::string SyncError::detail() const {
    if (auto* p = std::get_if<Poisoned>(&value_))
        return p->text;
    if (auto* c = std::get_if<Config>(&value_))
        return c->text;
    return {};
}

std::string SyncError::text() const {
    // kind() is the variant's index, so Kind must list its values in the order of the variant's
    // alternatives; the dereferences below rely on it.
    switch (kind()) {
    case Kind::Protocol:
        return "protocol: " + protocol::format_protocol_error(*protocol());
    case Kind::Store:
        return "store: " + store()->text();
    case Kind::Poisoned:
        return "db poisoned: " + detail();
    case Kind::Config:
        return "配置缺失: " + detail();
    }
    return detail();
}

} // namespace orvan::sync
