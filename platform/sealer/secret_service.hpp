#pragma once

#include "common/secret.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace orvan::platform::secret_service {

enum class Lookup { Found, Missing, Unavailable };

struct LookupResult {
    Lookup status = Lookup::Unavailable;
    SecretBytes key; // set when Found
};

// Whether a session bus is reachable without starting one: libsecret would
// otherwise try to autolaunch a bus.
bool session_bus_configured();

// Looks up the per-user key item. Unavailable covers no service, a failed
// call, a time-out and a stored value that is not a 32-byte key in hex.
LookupResult lookup_key(const std::string& item, std::chrono::milliseconds timeout);

// Stores the key in the default collection; false when the service refused
// or did not answer in time.
bool store_key(const std::string& item, ByteView key, std::chrono::milliseconds timeout);

// Removes the item (tests clean up after themselves with it).
bool clear_key(const std::string& item, std::chrono::milliseconds timeout);

} // namespace orvan::platform::secret_service
