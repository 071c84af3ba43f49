#pragma once

#include "common/bytes.hpp"
#include "protocol/error.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::protocol {

// What a server says for the user to read within an answer: an [ALERT]
// response code (which RFC 3501 has the client show), and the reason of a
// BYE before it closes the connection. A command that fails carries them in
// its error, so that the user reads why, not only that it failed. A few of
// them, cut short, are kept.
class ServerWords {
public:
    // Takes note of one untagged line.
    void note(ByteView line);

    // The completion's text with the alerts that came before it.
    std::string completion(std::string text) const;

    // A failure to read the answer, with why the server left when it said.
    ProtocolError closed(ProtocolError error) const;

private:
    std::vector<std::string> alerts_;
    std::optional<std::string> farewell_;
};

} // namespace orvan::protocol
