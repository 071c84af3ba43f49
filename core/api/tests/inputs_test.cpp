/*
 * Decodes JSON arguments into the records the commands take and checks both the accepted forms and
 * the exact error texts. A record may come as an object with named fields or as an array with its
 * fields in a fixed order, and the two forms report missing parts differently. Most checks are
 * tables of JSON and expected text run through decode_error; where the decoded values matter,
 * decode returns the record itself.
 */
#include "api/inputs.hpp"

#include <gtest/gtest.h>

namespace orvan::api {
namespace {

// Folds success and failure into one string, so a table row needs a single expected value.
template <class T> std::string decode_error(const char* text) {
    auto read = read_as<T>(ArgJson::parse(text));
    return read ? std::string("ok") : read.error();
}

// A failed decoding is recorded but does not stop the test. The caller then goes on with a default
// record, so later checks may fail as a consequence.
template <class T> T decode(const char* text) {
    auto read = read_as<T>(ArgJson::parse(text));
    EXPECT_TRUE(read) << text << ": " << (read ? "" : read.error());
    return read ? *read : T{};
}

struct Case {
    const char* json;
    const char* expected; // "ok" or the decoding error
};

// The required fields without the surrounding braces, so that a case can append further fields, or
// repeat one, before closing the object.
constexpr const char* kCompose = R"("accountId":1,"to":["a@b"],"cc":[],"bcc":[],"bodyText":"hi")";

TEST(Inputs, ComposeForms) {
    const std::string base = std::string("{") + kCompose;
    // Matched with `expected` by position, so a new case needs its text at the same place in the
    // other table. The array form takes eight to ten elements: the ninth is encrypt and the tenth
    // inReplyTo, and either may be left off the end. Seven are too few and eleven too many.
    const std::string cases_json[] = {
        base + "}",
        base + R"(,"encrypt":null})",
        base + R"(,"identityId":null,"subject":null,"scheduledAt":null})",
        R"({"accountId":1,"to":[],"bcc":[],"bodyText":""})",
        R"([1,null,[],[],[],null,"x",null])",
        R"([1,null,[],[],[],null,"x",null,true])",
        R"([1,null,[],[],[],null,"x"])",
        R"([1,null,[],[],[],null,"x",null,true,0])",
        R"([1,null,[],[],[],null,"x",null,true,0,1])",
        base + R"(,"inReplyTo":"<a@b>"})",
        R"([])",
        R"("compose")",
        R"({"accountId":1,"to":"x","cc":[],"bcc":5,"bodyText":""})",
        base + R"(,"accountId":1.0})",
        base + R"(,"to":["a",2]})",
        base + R"(,"Encrypt":"x","id":[1]})",
    };
    // Leaving encrypt out is fine, but an explicit null is not, whereas identityId, subject and
    // scheduledAt accept null. Unknown keys are ignored and names are case-sensitive, which is why
    // "Encrypt" with a string passes in the last case.
    const char* expected[] = {
        "ok",
        "invalid type: null, expected a boolean",
        "ok",
        "missing field `cc`",
        "ok",
        "ok",
        "invalid length 7, expected struct ComposeDto with 10 elements",
        "ok",
        "invalid length 11, expected fewer elements in array",
        // The answered message goes by its row id, never by a header text.
        "invalid type: string \"<a@b>\", expected i64",
        "invalid length 0, expected struct ComposeDto with 10 elements",
        "invalid type: string \"compose\", expected struct ComposeDto",
        // Keys are visited in byte order: bcc before to.
        "invalid type: integer `5`, expected a sequence",
        // A repeated key keeps its last value.
        "invalid type: floating point `1.0`, expected i64",
        "invalid type: integer `2`, expected a string",
        "ok",
    };
    // Without this, a case added to one table alone would shift the comparison or read past the
    // end of the other.
    static_assert(std::size(cases_json) == std::size(expected));
    for (std::size_t i = 0; i < std::size(expected); ++i)
        EXPECT_EQ(decode_error<ComposeDto>(cases_json[i].c_str()), expected[i]) << cases_json[i];

    auto plain = decode<ComposeDto>((base + "}").c_str());
    EXPECT_FALSE(plain.encrypt);
    EXPECT_FALSE(plain.identity_id);
    EXPECT_FALSE(plain.subject);
    EXPECT_EQ(plain.to, std::vector<std::string>{"a@b"});
    // Each position holds a different value, so two fields read in the wrong order would show. The
    // negative account id passes because decoding checks the type and not whether such an account
    // exists.
    auto eight = decode<ComposeDto>(R"([-7,3,["t"],["c"],["b"],"s","body",99])");
    EXPECT_EQ(eight.account_id, -7);
    EXPECT_EQ(eight.identity_id, 3);
    EXPECT_EQ(eight.subject, "s");
    EXPECT_EQ(eight.scheduled_at, 99);
    EXPECT_FALSE(eight.encrypt);
    EXPECT_FALSE(eight.in_reply_to);
    auto ten = decode<ComposeDto>(R"([1,null,[],[],[],null,"x",null,true,42])");
    EXPECT_EQ(ten.in_reply_to, 42);
}

TEST(Inputs, OtherRecords) {
    // This record has no optional part: the array needs exactly three elements. The empty object
    // names the first field it lacks.
    const Case attachments[] = {
        {R"({"filename":"a","mimeType":"text/plain","dataB64":"QQ=="})", "ok"},
        {R"(["a","text/plain","QQ=="])", "ok"},
        {R"({})", "missing field `filename`"},
        {R"(["a","b"])", "invalid length 2, expected struct AttachmentIn with 3 elements"},
        {R"(7)", "invalid type: integer `7`, expected struct AttachmentIn"},
    };
    for (const auto& c : attachments)
        EXPECT_EQ(decode_error<AttachmentIn>(c.json), c.expected) << c.json;

    // Errors inside conditions and actions come out as they are, without saying which element they
    // belong to. When both name and trigger are missing, name is the one reported.
    const Case rules[] = {
        {R"({"name":"n","priority":1,"trigger":"incoming","conditions":[],"actions":[],)"
         R"("stopProcessing":false,"id":5})",
         "ok"},
        {R"({"priority":1,"conditions":[],"actions":[],"stopProcessing":false})",
         "missing field `name`"},
        {R"({"name":"n","priority":1.5,"trigger":"t","conditions":[],"actions":[],)"
         R"("stopProcessing":false})",
         "invalid type: floating point `1.5`, expected i64"},
        {R"({"name":"n","priority":1,"trigger":"t","conditions":[{"field":"f"}],"actions":[],)"
         R"("stopProcessing":false})",
         "missing field `op`"},
        {R"({"name":"n","priority":1,"trigger":"t","conditions":[["f","op",null]],)"
         R"("actions":[["k"]],"stopProcessing":false})",
         "invalid length 1, expected struct RuleActionDto with 2 elements"},
        {R"([null,"n",1,"t",[],[],true])", "ok"},
        {R"({"accountId":null,"name":"n","priority":1,"trigger":"t","conditions":[],)"
         R"("actions":[],"stopProcessing":1})",
         "invalid type: integer `1`, expected a boolean"},
    };
    for (const auto& c : rules)
        EXPECT_EQ(decode_error<RuleInputDto>(c.json), c.expected) << c.json;
    // One list may mix both forms: the first condition is an array, the second an object. A null
    // value and a left-out param both read as empty.
    auto rule = decode<RuleInputDto>(
        R"({"name":"n","priority":-1,"trigger":"t","conditions":[["f","op",null],)"
        R"({"field":"g","op":"eq","value":"v"}],"actions":[{"kind":"k"}],"stopProcessing":true})");
    EXPECT_FALSE(rule.account_id);
    ASSERT_EQ(rule.conditions.size(), 2u);
    EXPECT_FALSE(rule.conditions[0].value);
    EXPECT_EQ(rule.conditions[1].value, "v");
    EXPECT_FALSE(rule.actions.at(0).param);

    // Too few elements name the record and the count it needs; too many give a general text
    // without the record's name.
    const Case files[] = {
        {R"({"name":"a.eml","rawB64":"QQ=="})", "ok"},
        {R"(["a.eml","QQ=="])", "ok"},
        {R"(["a.eml"])", "invalid length 1, expected struct ImportEmlFileDto with 2 elements"},
        {R"(["a","b","c"])", "invalid length 3, expected fewer elements in array"},
        {R"(true)", "invalid type: boolean `true`, expected struct ImportEmlFileDto"},
    };
    for (const auto& c : files)
        EXPECT_EQ(decode_error<ImportEmlFileDto>(c.json), c.expected) << c.json;
}

TEST(Inputs, AccountSettingsAndConnectionTests) {
    // The servers may be left out of the object form, but syncWindowDays is required and may not
    // be null. The array form needs all twelve positions, with null for the unused ones. The huge
    // port is 2^64 - 1, an integer beyond the i64 range, and so reported as an invalid value, not
    // an invalid type.
    const Case accounts[] = {
        {R"({"provider":"imap","authType":"password","email":"a@b","syncWindowDays":30})", "ok"},
        {R"({"provider":"imap","authType":"password","email":"a@b","syncWindowDays":null})",
         "invalid type: null, expected i64"},
        {R"({"provider":"imap","authType":"password","email":"a@b"})",
         "missing field `syncWindowDays`"},
        {R"(["imap","password","a@b",null,null,"h",993,"tls","s",465,"tls",30])", "ok"},
        {R"(["imap","password","a@b"])",
         "invalid length 3, expected struct AccountConfigDto with 12 elements"},
        {R"({"provider":"imap","authType":"password","email":"a@b","syncWindowDays":1,)"
         R"("imapPort":18446744073709551615})",
         "invalid value: integer `18446744073709551615`, expected i64"},
    };
    for (const auto& c : accounts)
        EXPECT_EQ(decode_error<AccountConfigDto>(c.json), c.expected) << c.json;

    // Fields are looked for in their declared order, so an object with just imapHost is reported
    // for imapPort, the next one.
    const Case tests[] = {
        {R"({"imapHost":"h","imapPort":993,"smtpHost":"s","smtpPort":465,"security":"tls",)"
         R"("email":"a@b","secret":"x","authType":"password"})",
         "ok"},
        {R"({"imapHost":"h"})", "missing field `imapPort`"},
        {R"(["h",993,"s",465,"tls","a@b","x"])",
         "invalid length 7, expected struct ConnTestInput with 8 elements"},
    };
    for (const auto& c : tests)
        EXPECT_EQ(decode_error<ConnTestInput>(c.json), c.expected) << c.json;
}

TEST(Inputs, LongStringsAreCutInErrorTexts) {
    std::string long_text(10000, 'x');
    auto error = decode_error<AttachmentIn>(("\"" + long_text + "\"").c_str());
    // The error repeats the offending string, so 10,000 characters must be shortened to keep the
    // whole text under 200 bytes. The ellipsis stands inside the closing quote, marking the string
    // as cut.
    EXPECT_LT(error.size(), 200u);
    EXPECT_NE(error.find("xxx…\""), std::string::npos) << error;
}

} // namespace
} // namespace orvan::api
