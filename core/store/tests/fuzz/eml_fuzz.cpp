// libFuzzer entry point: any bytes as the content of an .eml file through the
// parsing and record building of the import (the database write is left
// out). Every outcome must be the import's one refusal or a row the store
// can hold: text columns in valid UTF-8, references as a JSON array of
// strings, and the fields of a local, read message.
#include "common/text.hpp"
#include "mail/message_reader.hpp"
#include "store/eml_import.hpp"
#include "store/messages.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

[[noreturn]] void broken(const std::string& what) {
    std::fprintf(stderr, "eml import: %s\n", what.c_str());
    std::abort();
}

void text(const char* column, std::string_view value) {
    if (!orvan::is_valid_utf8(value))
        broken(std::string(column) + " is not valid UTF-8");
}

void optional_text(const char* column, const std::optional<std::string>& value) {
    if (value)
        text(column, std::string_view(*value));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace orvan::store;
    std::string_view raw(reinterpret_cast<const char*>(data), size);
    auto row = read_eml_message(raw);
    if (!row) {
        if (!row.error().is_config() ||
            row.error().text() != "config: EML 解析失败（非合法 RFC822）")
            broken("refused with " + row.error().text());
        return 0;
    }
    const NewMessage& m = *row;
    text("message_id", m.message_id);
    optional_text("in_reply_to", m.in_reply_to);
    optional_text("subject", m.subject);
    text("from_text", m.from_text);
    text("recipients", m.recipients);
    text("body_text", m.body_text);
    optional_text("refs", m.refs);
    if (m.refs) {
        auto refs = nlohmann::json::parse(*m.refs, nullptr, false);
        if (!refs.is_array() || refs.empty())
            broken("references are no JSON array of ids: " + *m.refs);
        for (const auto& id : refs)
            if (!id.is_string() || id.get<std::string>().empty())
                broken("a reference is no id: " + *m.refs);
    }
    // The size is the message's: an mbox "From " line before it is no part.
    auto message_size = std::int64_t(orvan::mail::without_mbox_from_line(raw).size());
    if (m.size != message_size || m.flags != kFlagSeen || m.uidvalidity != kLocalUidValidity ||
        !m.body_complete || m.has_attachments || m.received_at <= 0)
        broken("the row is not that of a local, read message of the file's size");
    return 0;
}
