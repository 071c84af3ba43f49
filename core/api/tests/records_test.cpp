/*
 * Pins the exact JSON text that API records turn into, and the way store rows become those
 * records. The first test fills records by hand, passes them through to_json and compares what
 * dump_json writes byte for byte, so key names, key order and nulls are all fixed. The next two
 * hold dump_json to the nlohmann library's own output, including for broken UTF-8 and escapes. The
 * last two start from store rows and check what the conversion renames, measures or leaves out.
 * The tests share no state, so they can run in any order.
 */
#include "api/records.hpp"

#include "store/attachments.hpp"
#include "store/folders.hpp"
#include "store/messages.hpp"
#include "store/outbox.hpp"
#include "store/pgp_keys.hpp"
#include "store/threads.hpp"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvan::api {
namespace {

// One row of the table below: the record already turned into a Json value, and the complete text
// it must dump to. The name appears only in the failure message.
struct Case {
    const char* name;
    Json json;
    const char* expected;
};

// The comparison is on text because parsed JSON objects would compare equal or not without showing
// a changed layout to the reader. Order matters too: id comes before accountId, whereas an object
// with sorted keys would put accountId first.
TEST(Records, JsonFormHasEveryKeyInOrderWithNulls) {
    // Leaves subject, sent_at, safe_html and pgp_signature_state unset, so the expected text shows
    // each of them as null rather than as a missing key. Fields left at their defaults, such as
    // orphaned and riskFlags, still appear, as false and 0.
    MessageDto message{.id = 1,
                       .account_id = 2,
                       .folder_id = 3,
                       .uid = 4,
                       .message_id_header = "<a@b>",
                       .from_text = "Ann <a@b>",
                       .recipients = "b@c",
                       .snippet = "hi",
                       .body_text = "你好",
                       .flags = 1,
                       .fetch_state = "full",
                       .received_at = 1700000000000,
                       .total_size = 6};
    // A copy, so the list form above stays untouched and both forms can be checked in the same
    // table. Only the fields set below differ between the two expected texts.
    MessageDto viewed = message;
    viewed.subject = "Re: 周报";
    viewed.sent_at = 5;
    viewed.safe_html = "<p>hi</p>";
    viewed.is_encrypted = true;
    viewed.pgp_signature_state = "valid";
    viewed.attachments = {AttachmentDto{.id = 9,
                                        .filename = "a.pdf",
                                        .mime_type = "application/pdf",
                                        .size = 10,
                                        .content_id = "c1",
                                        .is_inline = true}};

    // Most record types appear with their optional fields empty, filled or both, since a null and
    // a value take different paths. Empty lists are written as [], not null: see recipients,
    // conditions and attachments. In the rule rows, a condition value or action param given as {}
    // is an empty optional and comes out as null. Adding, renaming or moving a key in a record
    // means changing its row here.
    const Case cases[] = {
        {"outbox, absent optionals",
         to_json(OutboxItemDto{.id = 1, .account_id = 2, .state = "queued", .attempts = 0}),
         R"({"id":1,"accountId":2,"state":"queued","attempts":0,"lastError":null,)"
         R"("nextRetryAt":null,"scheduledAt":null,"sentMessageId":null,"recipients":[]})"},
        {"outbox, every value",
         to_json(OutboxItemDto{.id = 1,
                               .account_id = 2,
                               .state = "retrying",
                               .attempts = 3,
                               .last_error = "timeout",
                               .next_retry_at = 10,
                               .scheduled_at = 11,
                               .sent_message_id = 12,
                               .recipients = {"a@b", "c@d"}}),
         R"({"id":1,"accountId":2,"state":"retrying","attempts":3,"lastError":"timeout",)"
         R"("nextRetryAt":10,"scheduledAt":11,"sentMessageId":12,"recipients":["a@b","c@d"]})"},
        {"pgp key",
         to_json(PgpKeyDto{.id = 1,
                           .email = "a@b",
                           .key_armored = "-----BEGIN",
                           .fingerprint = "ABCD",
                           .source = "import",
                           .created_at = 5,
                           .updated_at = 6,
                           .origin = "generated"}),
         R"({"id":1,"email":"a@b","keyArmored":"-----BEGIN","fingerprint":"ABCD",)"
         R"("source":"import","createdAt":5,"updatedAt":6,"origin":"generated"})"},
        {"folder without role or parent",
         to_json(FolderDto{.id = 1,
                           .account_id = 2,
                           .remote_name = "Work/A",
                           .display_name = "A",
                           .uidvalidity = 7,
                           .last_uid = 8,
                           .is_synced = true}),
         R"({"id":1,"accountId":2,"remoteName":"Work/A","displayName":"A","specialUse":null,)"
         R"("uidvalidity":7,"lastUid":8,"isSynced":true,"parentId":null,"isProtected":false})"},
        {"rule for all accounts",
         to_json(RuleDto{.id = 1,
                         .name = "boss",
                         .priority = 2,
                         .enabled = true,
                         .trigger = "incoming",
                         .conditions = {{"from", "contains", "boss"}, {"risk_flags", "is_set", {}}},
                         .actions = {{"mark_read", {}}},
                         .stop_processing = true}),
         R"({"id":1,"accountId":null,"name":"boss","priority":2,"enabled":true,)"
         R"("trigger":"incoming","conditions":[{"field":"from","op":"contains","value":"boss"},)"
         R"({"field":"risk_flags","op":"is_set","value":null}],)"
         R"("actions":[{"kind":"mark_read","param":null}],"stopProcessing":true})"},
        {"rule with unreadable lists",
         to_json(RuleDto{.id = 1, .account_id = 4, .name = "x", .trigger = "manual"}),
         R"({"id":1,"accountId":4,"name":"x","priority":0,"enabled":false,"trigger":"manual",)"
         R"("conditions":[],"actions":[],"stopProcessing":false})"},
        {"message in a list", to_json(message),
         R"({"id":1,"accountId":2,"folderId":3,"uid":4,"messageIdHeader":"<a@b>",)"
         R"("subject":null,"fromText":"Ann <a@b>","recipients":"b@c","snippet":"hi",)"
         R"("bodyText":"你好","flags":1,"hasAttachments":false,"fetchState":"full",)"
         R"("sentAt":null,"receivedAt":1700000000000,"orphaned":false,"safeHtml":null,)"
         R"("riskFlags":0,"isEncrypted":false,"pgpSignatureState":null,"pgpLocked":false,)"
         R"("totalSize":6,"attachments":[]})"},
        {"message shown", to_json(viewed),
         R"({"id":1,"accountId":2,"folderId":3,"uid":4,"messageIdHeader":"<a@b>",)"
         R"("subject":"Re: 周报","fromText":"Ann <a@b>","recipients":"b@c","snippet":"hi",)"
         R"("bodyText":"你好","flags":1,"hasAttachments":false,"fetchState":"full",)"
         R"("sentAt":5,"receivedAt":1700000000000,"orphaned":false,"safeHtml":"<p>hi</p>",)"
         R"("riskFlags":0,"isEncrypted":true,"pgpSignatureState":"valid","pgpLocked":false,)"
         R"("totalSize":6,"attachments":[{"id":9,"filename":"a.pdf",)"
         R"("mimeType":"application/pdf","size":10,"contentId":"c1","isInline":true}]})"},
        {"thread without a live message",
         to_json(ThreadSummaryDto{.thread_id = 5, .account_id = 2}),
         R"({"threadId":5,"accountId":2,"lastMessageId":0,"subject":null,"fromText":"",)"
         R"("snippet":"","lastAt":0,"unreadCount":0,"messageCount":0,"isPinned":false,)"
         R"("isMuted":false,"flags":0,"hasAttachments":false,"totalSize":0})"},
        {"send result",
         to_json(
             SendResultDto{.outbox_id = 3, .state = "sent", .message_row_id = 9, .detail = "ok"}),
         R"({"outboxId":3,"state":"sent","messageRowId":9,"detail":"ok"})"},
        {"picked file", to_json(ImportEmlFileDto{.name = "a.eml", .raw_b64 = "QQ=="}),
         R"({"name":"a.eml","rawB64":"QQ=="})"},
        {"empty list", to_json(std::vector<FolderDto>{}), "[]"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dump_json(c.json), c.expected) << c.name;
}

// By default the library's dump throws on invalid UTF-8. Here the stray byte 0xFF must instead
// become U+FFFD, whose UTF-8 form is EF BF BD, with the valid "a" before it kept.
TEST(Records, InvalidUtf8IsReplacedNotRefused) {
    EXPECT_EQ(dump_json(Json("a\xff")), "\"a\xEF\xBF\xBD\"");
}

// The answer writer must give exactly the library's compact dump.
TEST(Records, DumpMatchesTheLibrary) {
    // Gathers the characters with special treatment in one string. The loop starts at 0, so the
    // text begins with a NUL byte; std::string keeps it, where a C string literal would end there.
    std::string controls;
    for (int c = 0; c < 0x20; ++c)
        controls += char(c);
    // DEL and the slash are written as they are, while the quote and the backslash need an escape.
    controls += "\x7f\"\\/";
    // Besides the number limits and nested containers, the strings cover several ways UTF-8 can be
    // wrong: a lead byte without its continuation, a three-byte character cut after two, an
    // encoded surrogate, a code point above U+10FFFF and an overlong form. How many replacement
    // characters each one yields is left to the library, which the writer must match. One string
    // holds a genuine U+FFFD, which is valid and must pass unchanged. The last value has broken
    // bytes in a key as well as in a value.
    std::vector<Json> cases = {
        Json(nullptr),
        Json(true),
        Json(false),
        Json(0),
        Json(std::numeric_limits<std::int64_t>::min()),
        Json(std::numeric_limits<std::uint64_t>::max()),
        Json(0.1),
        Json(-2.5e300),
        Json(""),
        Json(controls),
        Json("中文 ☃ \xf0\x9f\x98\x80 \xef\xbf\xbd"),
        Json("bad \xc3 mid \xe4\xb8 cut \xed\xa0\x80 surrogate \xf4\x90\x80\x80 high \xff"),
        Json("\xc0\xaf overlong"),
        Json::object(),
        Json::array(),
        Json::parse(R"({"k\"ey\n":[1,{"x":null,"y":[[]],"z":{}}],"\u00e9":"\u0001"})"),
        Json::array({Json("a"), Json(1), Json::object({{"b\xff", Json("c\xfe")}})}),
    };
    // Strings are scanned a word at a time: each character that needs an
    // escape at each offset around a word's edge.
    for (std::size_t at = 0; at < 18; ++at)
        for (char special : {'"', '\\', '\x01', '\x1f', '\n', '\x7f', ' ', '\x20'}) {
            // Twenty characters and offsets 0 to 17 cover both sides of the edges at 8 and 16 for
            // eight-byte words, and leave a tail of four bytes. DEL and space need no escape, so
            // they catch a scan that treats too much as special.
            std::string text(20, 'a');
            text[at] = special;
            cases.emplace_back(text);
            // The same text ending in a three-byte character, so that an escape and non-ASCII
            // bytes meet in one string.
            cases.emplace_back(text + "\xe4\xb8\xad");
        }
    // The arguments ask for no indent, non-ASCII text left unescaped, and replacement of invalid
    // bytes. The failure message dumps with ASCII escapes instead, so bytes that look alike on a
    // terminal can be told apart.
    for (const auto& value : cases)
        EXPECT_EQ(dump_json(value), value.dump(-1, ' ', false, Json::error_handler_t::replace))
            << value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

// Covers the step before to_json: enum values become lower-case words, and data that the row does
// not hold stays empty in the record.
TEST(Records, StoreRowsBecomeRecords) {
    store::MessageRecord record;
    record.id = 1;
    record.message_id = "<m@x>";
    record.body_text = "héllo"; // 6 bytes
    record.snippet_text = "snip";
    record.fetch_state = store::FetchState::HeaderOnly;
    record.has_attachments = true;
    auto message = message_record_to_dto(record);
    EXPECT_EQ(message.fetch_state, "headeronly");
    // The size counts bytes, not characters: "héllo" has five letters, but é takes two bytes.
    EXPECT_EQ(message.total_size, 6);
    EXPECT_EQ(message.snippet, "snip");
    // Stays empty although has_attachments is set: the conversion sees just the message row, so a
    // caller that wants the list must fill it in separately. The same goes for safe_html.
    EXPECT_TRUE(message.attachments.empty());
    EXPECT_FALSE(message.safe_html);
    record.fetch_state = store::FetchState::Full;
    EXPECT_EQ(message_record_to_dto(record).fetch_state, "full");

    store::FolderRow folder;
    folder.special_use = store::SpecialUse::Trash;
    EXPECT_EQ(folder_row_to_dto(folder).special_use, "trash");
    // A folder without a role must give an empty optional, which the folder row of the first test
    // shows as null.
    folder.special_use.reset();
    EXPECT_FALSE(folder_row_to_dto(folder).special_use);

    store::PgpKeyRow key;
    // The search runs over the whole dumped text, so the secret key is noticed under whichever
    // JSON key it might turn up.
    key.secret_armored = "SECRET";
    EXPECT_EQ(dump_json(to_json(pgp_key_to_dto(key))).find("SECRET"), std::string::npos);
}

// Reading is all or nothing: one element that is not a string, or text after the array, empties
// the whole list instead of keeping the part that could be read. Thus ["a@b",1] gives no
// recipients, not one. White space around the array is accepted.
TEST(Records, OutboxRecipientsReadOnlyAsAnArrayOfStrings) {
    struct RecipientsCase {
        const char* stored;
        std::vector<std::string> expected;
    };
    const RecipientsCase cases[] = {
        {R"(["a@b","c@d"])", {"a@b", "c@d"}},
        {R"(  ["a@b"]  )", {"a@b"}},
        {R"({"to":"a@b"})", {}},
        {R"(["a@b",1])", {}},
        {R"(["a@b"] x)", {}},
        {"", {}},
        {"not json", {}},
    };
    for (const auto& c : cases) {
        store::OutboxItem item;
        item.recipients_json = c.stored;
        item.state = store::OutboxState::Failed;
        auto dto = outbox_item_to_dto(item);
        EXPECT_EQ(dto.recipients, c.expected) << c.stored;
        // Unreadable recipients must not spoil the rest of the record, so the state is checked in
        // every row.
        EXPECT_EQ(dto.state, "failed");
    }
}

} // namespace
} // namespace orvan::api
