/*
 * Pins down how command arguments are read from a call's payload, down to the exact wording of the
 * errors. The cases pass through three layers: read_argument for one value, read_arguments for a
 * declared list, and parse_call_payload for the raw text. Most go through outcome, which flattens
 * a value or an error into one string, so that a table can hold both. The messages are compared in
 * full, so a change of wording in the readers has to be made here too.
 */
#include "commands/args.hpp"
#include "commands/command_table.hpp"

#include <gtest/gtest.h>

namespace orvan::commands {
namespace {

// Parses the text directly and so goes round parse_call_payload and its depth limit; the literals
// given to it must be valid JSON.
Payload json(const char* text) {
    return Payload(api::ArgJson::parse(text));
}

// The reader's outcome as text: "absent", the value as JSON, or the error.
std::string outcome(const ArgSpec& spec, const Payload& payload) {
    // The command name only serves the error messages. It must stay the same as the one written
    // into kPrefix and the missing-key text.
    auto value = read_argument("list_threads", spec, payload);
    if (!value)
        return value.error();
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            // monostate is how an optional argument that was left out or null is held. The types
            // listed next are turned back into JSON text; anything else becomes "record", so those
            // cases show only that reading succeeded, not what was read.
            if constexpr (std::is_same_v<V, std::monostate>)
                return "absent";
            else if constexpr (std::is_same_v<V, std::int64_t> || std::is_same_v<V, double> ||
                               std::is_same_v<V, std::string> || std::is_same_v<V, bool> ||
                               std::is_same_v<V, api::ArgJson> ||
                               std::is_same_v<V, std::vector<std::int64_t>>)
                return api::ArgJson(v).dump();
            else
                return "record";
        },
        *value);
}

// Contains the key as well, so each case in the table must name its argument k.
constexpr const char* kPrefix = "invalid args `k` for command `list_threads`: ";

TEST(Args, ReadersByType) {
    struct Case {
        ArgSpec spec;
        const char* payload;
        std::string expected;
    };
    // Expected both for an object without the key and for a payload that is not an object at all,
    // such as [1].
    const std::string missing =
        std::string(kPrefix) + "command list_threads missing required key k";
    // The largest signed value, 9223372036854775807, is read, while one more is still an integer
    // but out of range. A number of 30 digits fits no 64-bit integer, so it is reported as
    // floating point. 1e3 is refused although its value is whole, because the notation already
    // makes it a float.
    const Case cases[] = {
        // Integers: no fraction, no exponent, signed 64-bit.
        {integer("k"), R"({"k":1})", "1"},
        {integer("k"), R"({"k":-9223372036854775808})", "-9223372036854775808"},
        {integer("k"), R"({"k":9223372036854775807})", "9223372036854775807"},
        {integer("k"), R"({"k":9223372036854775808})",
         std::string(kPrefix) + "invalid value: integer `9223372036854775808`, expected i64"},
        {integer("k"), R"({"k":1.0})",
         std::string(kPrefix) + "invalid type: floating point `1.0`, expected i64"},
        {integer("k"), R"({"k":1e3})",
         std::string(kPrefix) + "invalid type: floating point `1000.0`, expected i64"},
        {integer("k"), R"({"k":123456789012345678901234567890})",
         std::string(kPrefix) +
             "invalid type: floating point `1.2345678901234568e+29`, expected i64"},
        {integer("k"), R"({"k":"1"})",
         std::string(kPrefix) + "invalid type: string \"1\", expected i64"},
        {integer("k"), R"({"k":null})", std::string(kPrefix) + "invalid type: null, expected i64"},
        {integer("k"), R"({})", missing},
        {opt_integer("k"), R"({})", "absent"},
        {opt_integer("k"), R"({"k":null})", "absent"},
        {opt_integer("k"), R"({"k":2})", "2"},
        {opt_integer("k"), R"({"k":2.5})",
         std::string(kPrefix) + "invalid type: floating point `2.5`, expected i64"},
        // Text.
        {text("k"), R"({"k":"你好"})", R"("你好")"},
        {text("k"), R"({"k":5})",
         std::string(kPrefix) + "invalid type: integer `5`, expected a string"},
        {text("k"), R"({"k":null})",
         std::string(kPrefix) + "invalid type: null, expected a string"},
        {opt_text("k"), R"({"k":null})", "absent"},
        {opt_text("k"), R"({"k":[]})",
         std::string(kPrefix) + "invalid type: sequence, expected a string"},
        // Booleans: only true and false.
        {boolean("k"), R"({"k":true})", "true"},
        {boolean("k"), R"({"k":1})",
         std::string(kPrefix) + "invalid type: integer `1`, expected a boolean"},
        {boolean("k"), R"({"k":"true"})",
         std::string(kPrefix) + "invalid type: string \"true\", expected a boolean"},
        {boolean("k"), R"({"k":null})",
         std::string(kPrefix) + "invalid type: null, expected a boolean"},
        // Floats take any number.
        {float64("k"), R"({"k":800})", "800.0"},
        {float64("k"), R"({"k":1.5})", "1.5"},
        {float64("k"), R"({"k":"1"})",
         std::string(kPrefix) + "invalid type: string \"1\", expected f64"},
        // Any JSON value, null included; missing is still missing.
        {any_json("k"), R"({"k":null})", "null"},
        {any_json("k"), R"({"k":{"a":[1]}})", R"({"a":[1]})"},
        {any_json("k"), R"({})", missing},
        // Lists of integers.
        {arg("k", ArgType::IntegerList), R"({"k":[1,2]})", "[1,2]"},
        {arg("k", ArgType::IntegerList), R"({"k":[1,2.0]})",
         std::string(kPrefix) + "invalid type: floating point `2.0`, expected i64"},
        {arg("k", ArgType::IntegerList), R"({"k":{}})",
         std::string(kPrefix) + "invalid type: map, expected a sequence"},
        // Records and the one optional record list.
        {arg("k", ArgType::Compose), R"({"k":[]})",
         std::string(kPrefix) + "invalid length 0, expected struct ComposeDto with 10 elements"},
        {opt_arg("k", ArgType::AttachmentList), R"({"k":null})", "absent"},
        {opt_arg("k", ArgType::AttachmentList), R"({})", "absent"},
        {opt_arg("k", ArgType::AttachmentList), R"({"k":[]})", "record"},
        {opt_arg("k", ArgType::AttachmentList), R"({"k":{}})",
         std::string(kPrefix) + "invalid type: map, expected a sequence"},
        // Arguments that are not an object have no keys; extra keys are ignored.
        {integer("k"), R"([1])", missing},
        {integer("k"), R"(1)", missing},
        {opt_integer("k"), R"([1])", "absent"},
        {integer("k"), R"({"k":3,"K":"x","other":[]})", "3"},
    };
    // The payload is added to the failure message, since the cases share one assertion.
    for (const auto& c : cases)
        EXPECT_EQ(outcome(c.spec, json(c.payload)), c.expected) << c.payload;
}

TEST(Args, PayloadsThatAreNotJsonValues) {
    // Raw bytes have no keys to look up, so even a well-declared argument fails, with a message
    // that names the kind of payload.
    EXPECT_EQ(outcome(integer("k"), Payload(BytesPayload{Bytes{1, 2}})),
              std::string(kPrefix) + "command list_threads expected a value for key k but the "
                                     "IPC call used a bytes payload");
    // The reason stored in the payload is passed on behind the usual prefix.
    EXPECT_EQ(outcome(integer("k"), Payload(UnreadablePayload{"too deep"})),
              std::string(kPrefix) + "too deep");
}

// The order of the specs decides which error is reported, not the order of the keys in the JSON,
// so the message for a bad call is predictable.
TEST(Args, FirstFailureInDeclarationOrderWins) {
    const ArgSpec specs[] = {integer("accountId"), opt_integer("folderId"), integer("offset"),
                             integer("limit")};
    // Three things are wrong here: accountId is missing, offset has a fraction and limit is text.
    // accountId is declared first, so its error is the one returned.
    auto read = read_arguments("list_threads", specs, json(R"({"limit":"x","offset":1.5})"));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "invalid args `accountId` for command `list_threads`: command "
                            "list_threads missing required key accountId");
    // With accountId present and folderId allowed to be absent, offset is the next to fail,
    // although limit comes before it in the text.
    read =
        read_arguments("list_threads", specs, json(R"({"accountId":1,"limit":"x","offset":1.5})"));
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "invalid args `offset` for command `list_threads`: invalid type: "
                            "floating point `1.5`, expected i64");
    // A null folderId is accepted and reads back as an empty optional.
    read = read_arguments("list_threads", specs,
                          json(R"({"accountId":1,"folderId":null,"offset":0,"limit":50})"));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->integer("accountId"), 1);
    EXPECT_FALSE(read->opt_integer("folderId"));
    EXPECT_EQ(read->integer("limit"), 50);
}

TEST(Args, DepthAndTextOfPayloads) {
    // Depth 3 comes from the outer object, the list b and the object inside it. The brackets
    // within strings don't count, not even the one after the escaped quote, which a scan that
    // ignored escapes would take for the end of a list.
    EXPECT_EQ(json_nesting_depth(R"({"a":"[[[[","b":[{"c":"\"]"}]})"), 3u);
    // One level past the limit is well-formed JSON, so the parse itself succeeds but yields an
    // UnreadablePayload; the error then appears when an argument is read.
    std::string deep(kMaxArgumentDepth + 1, '[');
    deep += std::string(kMaxArgumentDepth + 1, ']');
    auto parsed = parse_call_payload(deep);
    ASSERT_TRUE(parsed);
    EXPECT_TRUE(std::holds_alternative<UnreadablePayload>(*parsed));
    // The limit itself is still allowed: exactly kMaxArgumentDepth levels give an ordinary JSON
    // value.
    std::string ok(kMaxArgumentDepth, '[');
    ok += std::string(kMaxArgumentDepth, ']');
    ASSERT_TRUE(parse_call_payload(ok));
    EXPECT_TRUE(std::holds_alternative<api::ArgJson>(*parse_call_payload(ok)));

    // These are refused at once, unlike text that is merely too deep: an unclosed object, a number
    // beyond the range of a double, a byte that is not UTF-8, empty text, and extra text after a
    // complete value.
    for (const char* bad : {"{", "1e400", "{\"k\":\"\xff\"}", "", "{} x"}) {
        auto refused = parse_call_payload(bad);
        ASSERT_FALSE(refused) << bad;
        EXPECT_TRUE(refused.error().starts_with("the arguments are not valid JSON")) << bad;
    }
}

} // namespace
} // namespace orvan::commands
