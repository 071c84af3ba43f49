#pragma once

#include <string>
#include <string_view>

namespace orvan {

// Why base64_decode refuses the text, as the user is told it: "Invalid
// symbol {byte}, offset {n}.", "Invalid input length: {n}", "Invalid last
// symbol {byte}, offset {n}." or "Invalid padding", naming the first fault
// met. Only meaningful for a text that is refused.
std::string base64_refusal_text(std::string_view text);

} // namespace orvan
