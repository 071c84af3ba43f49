/*
 * Keeps the few things a server says to the user while a command runs, and works them into the
 * command's outcome. note reads untagged lines and stores alerts and the reason of a BYE;
 * completion then puts the alerts behind a status text, while closed puts the reason behind a
 * failed read and leaves errors other than Io as they were.
 */
#include "protocol/imap_server_words.hpp"

#include "common/text.hpp"
#include "protocol/imap_commands.hpp"

#include <algorithm>

namespace orvan::protocol {

namespace {

constexpr std::size_t kMost = 4;
constexpr std::size_t kLongest = 512;

bool istarts_with(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

std::string shown(std::string_view text) {
    return utf8_lossy(text.substr(0, std::min(text.size(), kLongest)));
}

} // namespace

void ServerWords::note(ByteView line) {
    auto untagged = untagged_part(line);
    if (!untagged)
        return;
    std::string_view text = as_text(*untagged);
    if (istarts_with(text, "BYE"))
        farewell_ = shown(trim_white_space(text.substr(3)));
    // The code follows the status word: "OK [ALERT] ...".
    // Looked for in place: a FETCH answer has an untagged line a message.
    const std::string_view head = text.substr(0, std::min<std::size_t>(text.size(), 16));
    constexpr std::string_view kAlert = "[ALERT]";
    bool alert = false;
    for (std::size_t at = 0; !alert && at + kAlert.size() <= head.size(); ++at)
        alert = ascii_iequals(head.substr(at, kAlert.size()), kAlert);
    // The status word is cut off: in "OK [ALERT] Disk full" the space is at 2, so the text from 3
    // on is kept. Without a space, npos + 1 wraps to 0 and keeps everything.
    if (alert && alerts_.size() < kMost)
        alerts_.push_back(shown(text.substr(text.find(' ') + 1)));
}

std::string ServerWords::completion(std::string text) const {
    if (alerts_.empty())
        return text;
    std::string joined;
    for (const std::string& alert : alerts_)
        joined += (joined.empty() ? "" : "；") + alert;
    return text + "（" + joined + "）";
}

ProtocolError ServerWords::closed(ProtocolError error) const {
    if (farewell_ && error.kind == ProtocolErrorKind::Io)
        error.detail += "（服务器：" + *farewell_ + "）";
    return error;
}

} // namespace orvan::protocol
