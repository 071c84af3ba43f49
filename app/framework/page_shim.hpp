#pragma once

// The page side of the command bridge: two small scripts the framework
// injects at document start into the top frame of every page of the program
// (and of no other page, nor any frame).
//
// The main-world script defines the frozen global `window.__orvan`
// ({invoke(cmd, args), onEvent(handler), onEvents(handler)}) the pages use. It cannot reach the
// native side itself: the script-message handler lives only in the isolated
// world kBridgeWorld, which page scripts, frames and other origins never run
// in. The isolated-world script carries calls and events between the two
// worlds as DOM events on the top document.

#include <cstddef>
#include <string_view>

namespace orvan::framework {

inline constexpr const char* kBridgeWorld = "orvan-bridge";
inline constexpr const char* kBridgeHandler = "orvan";

// The largest call the isolated world passes on; the native side checks
// again.
inline constexpr std::size_t kMaxCallBytes = 256u << 20;

std::string_view main_world_shim();
std::string_view bridge_world_shim();

// Body run in the bridge world to deliver an event once for each payload;
// its arguments are the strings `event` and `payloads`, the JSON array of
// the payloads.
std::string_view deliver_events_script();

} // namespace orvan::framework
