// Rule forms as they are checked and stored, and stored rule texts as they
// are read back.

#include "api/json_repeats.hpp"
#include "api/rule_text.hpp"

#include <gtest/gtest.h>

namespace orvan::api {
namespace {

// Drives the rule form check and the readers of stored rule texts with tables of literal inputs
// and exact expected results. The small builders make conditions, actions and whole forms, and
// validate_rule_input turns a form either into the two JSON texts to store or into a config error
// whose wording is compared. The other direction hands JSON texts to the list readers and to
// parse_rule_specs, which judge structure but let unknown field, op and kind names through. A last
// test covers the search for repeated keys in raw text. The tests share no state, so their order
// is free.
RuleConditionDto cond(std::string field, std::string op, std::optional<std::string> value) {
    return RuleConditionDto{std::move(field), std::move(op), std::move(value)};
}
RuleActionDto act(std::string kind, std::optional<std::string> param = std::nullopt) {
    return RuleActionDto{std::move(kind), std::move(param)};
}

// The default name and the fixed trigger are acceptable, so a refusal can come only from the part
// a case varies.
RuleInputDto form(std::vector<RuleConditionDto> conditions, std::vector<RuleActionDto> actions,
                  std::string name = "规则") {
    RuleInputDto in;
    in.name = std::move(name);
    in.trigger = "incoming";
    in.conditions = std::move(conditions);
    in.actions = std::move(actions);
    return in;
}

// Each refusal is compared as a whole, so the wording, the quoting and the lists of legal names
// are part of what is kept fixed here. Where a form has more than one fault, the expected text
// also pins which check runs first.
TEST(RuleValidation, RefusalsInTheirOrder) {
    const auto good_c = cond("subject", "contains", "report");
    const auto good_a = act("mark_read");
    struct Case {
        const char* what;
        RuleInputDto input;
        const char* refusal;
    };
    // The form with neither conditions nor actions must get the condition text, so conditions are
    // checked before actions. Likewise the case with three faults names "to": the conditions are
    // walked in order, the first bad one ends the check, and neither the later "cc" nor the action
    // "x" is reported. A text field with is_set is refused for its value even though "x" is given,
    // and an op is not trimmed, so "equals " is unknown.
    const std::vector<Case> cases = {
        {"blank name", form({good_c}, {good_a}, " \t\u3000"), "规则名称不能为空"},
        {"nothing at all", form({}, {}), kRuleNoConditionText},
        {"no action", form({good_c}, {}), "至少一个动作"},
        {"unknown field shows the condition", form({cond("cc", "equals", "x")}, {good_a}),
         "条件字段 RuleConditionSpec { field: \"cc\", op: \"equals\", value: Some(\"x\") } "
         "非法（合法: [\"subject\", \"from\", \"to\", \"has_attachment\", \"risk_flags\"]）"},
        {"field compared exactly", form({cond("Subject", "contains", std::nullopt)}, {good_a}),
         "条件字段 RuleConditionSpec { field: \"Subject\", op: \"contains\", value: None } "
         "非法（合法: "
         "[\"subject\", \"from\", \"to\", \"has_attachment\", \"risk_flags\"]）"},
        {"op compared exactly", form({cond("subject", "Equals", "x")}, {good_a}),
         "匹配方式 \"Equals\" 非法（合法: [\"contains\", \"equals\", \"starts_with\", "
         "\"is_set\"]）"},
        {"op with a blank", form({cond("subject", "equals ", "x")}, {good_a}),
         "匹配方式 \"equals \" 非法（合法: [\"contains\", \"equals\", \"starts_with\", "
         "\"is_set\"]）"},
        {"text field with is_set", form({cond("subject", "is_set", "x")}, {good_a}),
         "文本条件 \"subject\" 需要 value"},
        {"text field, blank value", form({cond("subject", "equals", "  ")}, {good_a}),
         "文本条件 \"subject\" 需要 value"},
        {"text field, no value", form({cond("from", "contains", std::nullopt)}, {good_a}),
         "文本条件 \"from\" 需要 value"},
        {"risk flags compared", form({cond("risk_flags", "equals", "1")}, {good_a}),
         "risk_flags 仅支持 is_set"},
        {"attachment contains", form({cond("has_attachment", "contains", "true")}, {good_a}),
         "has_attachment 仅支持 equals（\"true\"/\"false\"）"},
        {"first bad condition wins over a bad action",
         form({good_c, cond("to", "starts_with", std::nullopt), cond("cc", "x", "y")}, {act("x")}),
         "文本条件 \"to\" 需要 value"},
        {"unknown action", form({good_c}, {good_a, act("forward", "x")}),
         "动作 \"forward\" 非法（合法: [\"move_to_folder\", \"mark_read\", \"mark_starred\", "
         "\"add_label\", \"delete_local\", \"notify\"]）"},
        {"move without folder", form({good_c}, {act("move_to_folder")}),
         "move_to_folder 需要 param = 目标 folder rowid"},
        {"move to a blank folder", form({good_c}, {act("move_to_folder", " \n")}),
         "move_to_folder 需要 param = 目标 folder rowid"},
        {"escapes in the debug text",
         form({cond("subject", "a\"b\\c\td\n\x01\u200b中", "x")}, {good_a}),
         "匹配方式 \"a\\\"b\\\\c\\td\\n\\u{1}\\u{200b}中\" 非法（合法: [\"contains\", \"equals\", "
         "\"starts_with\", \"is_set\"]）"},
    };
    // The ASSERT ends the test on an unexpected acceptance, because error() must not be read from
    // a result that holds a value.
    for (const auto& c : cases) {
        auto result = validate_rule_input(c.input);
        ASSERT_FALSE(result) << c.what;
        EXPECT_TRUE(result.error().is_config()) << c.what;
        EXPECT_EQ(result.error().detail(), c.refusal) << c.what;
    }
    // detail() above is the bare reason, while text() puts the prefix of the config kind in front
    // of it.
    EXPECT_EQ(ApiError::config(kRuleNameEmptyText).text(), "配置缺失或非法: 规则名称不能为空");
    EXPECT_TRUE(std::string_view(kRuleNoConditionText).starts_with("至少一个条件（"));
}

// Acceptance is wider than the refusal texts suggest: has_attachment with equals passes with "yes"
// and even without a value, and move_to_folder passes with "abc", since its param is refused here
// only when absent or blank.
TEST(RuleValidation, AcceptedFormsAndTheirStoredTexts) {
    struct Case {
        RuleInputDto input;
        const char* conditions;
        const char* actions;
    };
    // The stored texts keep list order and key order, write an absent value or param as null, and
    // leave blanks inside values alone, as in " 报告 \"q\"" and " L ".
    const std::vector<Case> cases = {
        {form({cond("subject", "contains", " 报告 \"q\""),
               cond("risk_flags", "is_set", std::nullopt)},
              {act("move_to_folder", "12"), act("mark_read")}, "  name  "),
         R"([{"field":"subject","op":"contains","value":" 报告 \"q\""},{"field":"risk_flags","op":"is_set","value":null}])",
         R"([{"kind":"move_to_folder","param":"12"},{"kind":"mark_read","param":null}])"},
        {form({cond("has_attachment", "equals", "yes"),
               cond("has_attachment", "equals", std::nullopt)},
              {act("move_to_folder", "abc"), act("notify"), act("add_label", " L ")}),
         R"([{"field":"has_attachment","op":"equals","value":"yes"},{"field":"has_attachment","op":"equals","value":null}])",
         R"([{"kind":"move_to_folder","param":"abc"},{"kind":"notify","param":null},{"kind":"add_label","param":" L "}])"},
    };
    for (const auto& c : cases) {
        auto result = validate_rule_input(c.input);
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(result->conditions_json, c.conditions);
        EXPECT_EQ(result->actions_json, c.actions);
    }
}

// A trigger is trimmed first, the ideographic space U+3000 included, and then compared with case.
// So " both " becomes "both", while " Both " is refused and quoted in its trimmed form, and a text
// of blanks is reported as "".
TEST(RuleValidation, Triggers) {
    EXPECT_EQ(parse_rule_trigger(" both ").value(), "both");
    EXPECT_EQ(parse_rule_trigger("\u3000manual\n").value(), "manual");
    EXPECT_EQ(parse_rule_trigger("incoming").value(), "incoming");
    const std::vector<std::pair<std::string, std::string>> refused = {
        {" Both ", "trigger 仅 incoming|manual|both，得到 \"Both\""},
        {"", "trigger 仅 incoming|manual|both，得到 \"\""},
        {"   ", "trigger 仅 incoming|manual|both，得到 \"\""},
        {"on\"x", "trigger 仅 incoming|manual|both，得到 \"on\\\"x\""},
    };
    for (const auto& [text, refusal] : refused) {
        auto r = parse_rule_trigger(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().detail(), refusal);
    }
}

// A stored list is read whole or not at all: one bad element, such as {"field":"to"} without an
// op, makes the complete text unreadable instead of shortening the list.
TEST(RuleValidation, StoredListsReadBack) {
    struct Case {
        const char* text;
        std::size_t conditions; // as conditions; SIZE_MAX: unreadable
    };
    constexpr std::size_t bad = SIZE_MAX;
    // An element may be an object or an array by position. The object may leave out value and may
    // carry unknown keys, whose content is skipped even if it repeats a key of its own. The array
    // needs all three places, so ["subject","contains"] fails. A repeated "field", a number as
    // value, or text after the closing bracket also fails.
    const std::vector<Case> cases = {
        {"{}", bad},
        {"[]", 0},
        {R"([{"field":"subject","op":"equals","value":"x","extra":[1,{"a":2}]}])", 1},
        {R"([["subject","contains",null],{"field":"from","op":"equals"}])", 2},
        {R"([{"field":"subject","op":"equals","value":"x"},{"field":"to"}])", bad},
        {R"([{"field":"subject","op":"equals","value":3}])", bad},
        {R"([{"field":"subject","op":"equals","value":"x"}] x)", bad},
        {R"([{"field":"subject","op":"equals","field":"to","value":"x"}])", bad},
        {R"([{"field":"subject","op":"equals","x":{"a":1,"a":2}}])", 1},
        {R"([["subject","contains"]])", bad},
        {R"("[]")", bad},
        {"[", bad},
    };
    // Deeply nested text (only a direct write to the database can store it)
    // is read without exhausting the stack.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    EXPECT_FALSE(read_rule_conditions(deep));
    EXPECT_FALSE(read_rule_actions(deep));
    for (const auto& c : cases) {
        auto read = read_rule_conditions(c.text);
        if (c.conditions == bad) {
            EXPECT_FALSE(read) << c.text;
        } else {
            ASSERT_TRUE(read) << c.text;
            EXPECT_EQ(read->size(), c.conditions) << c.text;
        }
    }

    // The account, priority, enabled and stop fields are not set, so the JSON expected below also
    // pins their defaults: null, 0, true and false.
    store::RuleRow row;
    row.id = 4;
    row.name = " n ";
    row.trigger = "both";
    // These names would be refused in a form, yet a stored row has to show them unchanged.
    row.conditions_json = R"([{"field":"Unknown","op":"weird","value":null}])";
    row.actions_json = R"([{"kind":"move_to_folder","param":"7"},{"kind":"zap"},["notify",null]])";
    RuleDto dto = parse_rule_specs(row);
    EXPECT_EQ(
        to_json(dto).dump(),
        R"({"id":4,"accountId":null,"name":" n ","priority":0,"enabled":true,"trigger":"both",)"
        R"("conditions":[{"field":"Unknown","op":"weird","value":null}],)"
        R"("actions":[{"kind":"move_to_folder","param":"7"},{"kind":"zap","param":null},)"
        R"({"kind":"notify","param":null}],"stopProcessing":false})");
    EXPECT_EQ(dto.conditions.size(), 1u);
    EXPECT_EQ(dto.actions.size(), 3u);
    // With "kind" given twice the action list is unreadable, and parse_rule_specs answers an empty
    // list for it, not an error. A caller cannot tell this from a stored "[]".
    row.actions_json = R"([{"kind":"mark_read","kind":"delete_local"}])";
    EXPECT_TRUE(parse_rule_specs(row).actions.empty());
}

// The depth counts arrays as well as objects. In [{"a":{"b":1,"b":2}}] the array is level 1, the
// outer object 2 and the inner one 3, so a limit of 2 misses "b" and 3 finds it. Keys are compared
// within one object, so siblings may share them. Text that is not JSON also gives nullopt, which
// therefore does not prove that a text is well formed.
TEST(RepeatedKeys, FoundDownToTheDepthAsked) {
    EXPECT_EQ(find_repeated_key(R"({"a":1,"b":{"c":1,"c":2}})"), "c");
    EXPECT_EQ(find_repeated_key(R"([{"a":1},{"a":1}])"), std::nullopt);
    EXPECT_EQ(find_repeated_key(R"([{"a":{"b":1,"b":2}}])", 2), std::nullopt);
    EXPECT_EQ(find_repeated_key(R"([{"a":{"b":1,"b":2}}])", 3), "b");
    EXPECT_EQ(find_repeated_key("not json"), std::nullopt);
}

} // namespace
} // namespace orvan::api
