#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orvan::mail::testing {

// Runs `raw` through every reader of received mail and lists what no correct
// reading may give, whatever the input: text that is not valid UTF-8, an
// attachment list that has_attachments contradicts, attachment entries without
// a type or with a part number that is no IMAP section. Empty when sound.
std::vector<std::string> check_readings(std::string_view raw);

} // namespace orvan::mail::testing
