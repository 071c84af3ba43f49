/*
 * Feeds one arbitrary input to the mail readers and gathers broken promises as lines of text
 * instead of stopping at the first. check_readings makes the calls and owns a Checks collector;
 * check_attachments adds to the same collector, and its list is handed out at the end. Some
 * readers get the raw bytes, others the text decoded from them, and each line names the reader or
 * the attachment field it is about.
 */
#include "reading_checks.hpp"

#include "common/text.hpp"
#include "mail/attachments.hpp"
#include "mail/body.hpp"
#include "mail/charset.hpp"
#include "mail/header_words.hpp"
#include "mail/html_entities.hpp"
#include "mail/html_text.hpp"
#include "mail/mailbox_list.hpp"
#include "mail/message_reader.hpp"
#include "mail/mime_parser.hpp"

#include <optional>

namespace orvan::mail::testing {
namespace {

class Checks {
public:
    void text(std::string_view what, std::string_view value) {
        if (!is_valid_utf8(value))
            problems_.push_back(std::string(what) + " is not valid UTF-8");
    }
    void optional_text(std::string_view what, const std::optional<std::string>& value) {
        // An absent value is a valid answer and adds nothing.
        if (value)
            text(what, std::string_view(*value));
    }
    void fail(std::string problem) { problems_.push_back(std::move(problem)); }
    // Moves the list out, so it must be the last call on the object.
    std::vector<std::string> take() { return std::move(problems_); }

private:
    std::vector<std::string> problems_;
};

// "" for a whole single part, else numbers from 1 joined by dots.
bool is_section(std::string_view path) {
    if (path.empty())
        return true;
    bool at_start = true;
    for (std::size_t i = 0; i < path.size(); ++i) {
        char c = path[i];
        if (c == '.') {
            if (at_start)
                return false;
            at_start = true;
        } else if (c >= '0' && c <= '9') {
            // A zero may not open a number: "0" and "01" fail, while "10" passes because at_start
            // is already false at its zero.
            if (at_start && c == '0')
                return false;
            at_start = false;
        } else {
            return false;
        }
    }
    // Still true after a trailing dot, so "1." fails here, as ".1" and "1..2" do at the dot
    // itself.
    return !at_start;
}

void check_attachments(Checks& checks, const std::vector<AttachmentInfo>& list) {
    for (const AttachmentInfo& a : list) {
        checks.text("attachment filename", a.filename);
        if (a.mime_type.empty())
            checks.fail("attachment " + a.part_path + " without a type");
        if (!is_section(a.part_path))
            checks.fail("attachment part \"" + a.part_path + "\" is no IMAP section");
        if (a.size < 0)
            checks.fail("attachment " + a.part_path + " of negative size");
        // Each capital letter adds its own line, so "BASE64" gives four.
        for (char c : a.transfer_encoding)
            if (c >= 'A' && c <= 'Z')
                checks.fail("attachment transfer encoding \"" + a.transfer_encoding +
                            "\" not in lower case");
        checks.optional_text("attachment content id", a.content_id);
    }
}

} // namespace

std::vector<std::string> check_readings(std::string_view raw) {
    Checks checks;
    checks.text("extract_text_body", extract_text_body(raw));
    checks.optional_text("extract_html_body", extract_html_body(raw));
    checks.optional_text("plain_text_body", plain_text_body(raw));
    checks.optional_text("first_html_body", first_html_body(raw));
    RepairedBody repaired = repair_raw_body(raw);
    checks.text("repair_raw_body text", repaired.text);
    checks.optional_text("repair_raw_body html", repaired.html);

    // Readers that take text get this decoded form, since raw may not be valid UTF-8 and a bad
    // result could then not be blamed on them.
    std::string text = decode_utf8_lossy(raw);
    checks.text("decode_utf8_lossy", text);
    checks.text("strip_css_residue", strip_css_residue(text));
    checks.text("decode_encoded_words", decode_encoded_words(text));
    checks.text("decode_with_label iso-2022-jp", decode_with_label(raw, "iso-2022-jp"));
    checks.text("decode_with_label gb18030", decode_with_label(raw, "gb18030"));
    checks.text("decode_with_label of no charset", decode_with_label(raw, std::nullopt));
    // The loop relies on next_address to move the cursor and to return nothing at the end; input
    // on which it never finished would hang here.
    auto cursor = AddressCursor::parse(text);
    while (auto address = next_address(cursor))
        checks.text("next_address", *address);

    auto list = list_attachments(raw);
    // The two must agree on emptiness. Inside the branch they differ, so an empty list means that
    // has_attachments said yes.
    if (has_attachments(raw) != !list.empty())
        checks.fail("has_attachments says " + std::string(list.empty() ? "yes" : "no") +
                    " but list_attachments lists " + std::to_string(list.size()));
    check_attachments(checks, list);

    // The reader of mail whose header is known, on the input as a whole
    // message and as a header section followed by a text section.
    for (const MessageContent& content : {read_message(raw), read_message(raw, raw)}) {
        checks.text("read_message text", content.text);
        checks.optional_text("read_message html", content.html);
        checks.optional_text("read_message charset", content.charset);
        check_attachments(checks, content.attachments);
    }
    checks.text("decode_html_references", decode_html_references(text));
    checks.text("decode_header_bytes", decode_header_bytes(raw, "gbk"));
    for (const Mailbox& box : parse_mailbox_list(text)) {
        checks.text("parse_mailbox_list email", box.email);
        checks.optional_text("parse_mailbox_list name", box.name);
    }
    return checks.take();
}

} // namespace orvan::mail::testing
