/*
 * Checks rule input from the pages, writes rule conditions and actions as JSON text, and reads
 * such text back. validate_rule_input refuses bad input with a message for the user and otherwise
 * returns both lists as JSON objects with fixed keys. read_rule_conditions and read_rule_actions
 * share one strict reader, driven by a small shape table, that accepts objects as well as arrays
 * and rejects the whole text when one element is unreadable. The debug_text functions quote user
 * text for the error messages.
 */
#include "api/rule_text.hpp"

#include "api/json_repeats.hpp"
#include "common/text.hpp"
#include "common/utf.hpp"

#include <nlohmann/json.hpp>

#include <unicode/uchar.h>

#include <algorithm>
#include <cstdio>

namespace orvan::api {

namespace {

// The comparison is exact: case and surrounding spaces count, so " both" is not found where "both"
// is listed.
template <std::size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view text) {
    return std::find(table.begin(), table.end(), text) != table.end();
}

bool blank(std::string_view text) {
    return trim_white_space(text).empty();
}

// Text made only of white space counts as missing. The trimming serves this test alone; the value
// itself is not changed.
bool blank_or_absent(const std::optional<std::string>& text) {
    return !text || blank(std::string_view(*text));
}

// What a debug text shows as is: letters, marks, numbers, punctuation,
// symbols and the plain space; controls, format characters, separators other
// than the space, unassigned and private code points are escaped.
bool printable(char32_t cp) {
    if (cp == U' ')
        return true;
    // Decides by Unicode general category. The no-break space U+00A0 is a space separator and gets
    // escaped, which tells it apart from the plain space let through above.
    switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
        return false;
    default:
        return true;
    }
}

// Indent -1 puts everything on one line and non-ASCII characters stay as they are. The replace
// handler matters: with the default one, a string with invalid UTF-8 would make dump throw.
std::string compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json nullable(const std::optional<std::string>& text) {
    return text ? Json(*text) : Json(nullptr);
}

// Writes the keys in the order field, op, value, with an absent value as null, so the key is there
// for each condition.
std::string conditions_json(const std::vector<RuleConditionDto>& conditions) {
    Json list = Json::array();
    for (const auto& c : conditions) {
        Json item = Json::object();
        item["field"] = c.field;
        item["op"] = c.op;
        item["value"] = nullable(c.value);
        list.push_back(std::move(item));
    }
    return compact(list);
}

// An optional string member: absent and null are none; another type fails.
bool read_optional_text(const nlohmann::json& value, std::optional<std::string>& out) {
    if (value.is_null()) {
        out.reset();
        return true;
    }
    if (!value.is_string())
        return false;
    out = value.get<std::string>();
    return true;
}

// One element of a stored list: an object with the required text `first`,
// optionally the text `second` (and, for conditions, `third`), or an array
// of exactly that many values in that order.
struct ElementKeys {
    std::array<const char*, 3> keys;
    std::size_t count;    // 2 or 3
    std::size_t required; // leading keys that must hold a string
};

// Fills `out` by position. After true, the required slots hold a string and callers may
// dereference them; after false, `out` may be partly filled and must not be used.
bool read_element(const nlohmann::json& element, const ElementKeys& shape,
                  std::array<std::optional<std::string>, 3>& out) {
    if (element.is_array()) {
        // The array form has no names, so its length must fit exactly: for actions ["mark_read",
        // null] is read, while ["mark_read"] is refused.
        if (element.size() != shape.count)
            return false;
        for (std::size_t i = 0; i < shape.count; ++i) {
            if (i < shape.required) {
                if (!element[i].is_string())
                    return false;
                out[i] = element[i].get<std::string>();
            } else if (!read_optional_text(element[i], out[i])) {
                return false;
            }
        }
        return true;
    }
    if (!element.is_object())
        return false;
    for (std::size_t i = 0; i < shape.count; ++i) {
        // In the object form an absent optional key leaves its slot empty, and keys outside the
        // shape are ignored.
        auto it = element.find(shape.keys[i]);
        if (i < shape.required) {
            if (it == element.end() || !it->is_string())
                return false;
            out[i] = it->get<std::string>();
        } else if (it != element.end() && !read_optional_text(*it, out[i])) {
            return false;
        }
    }
    return true;
}

// The elements of a stored list, or none when the text is not an array of
// readable elements. A key that an element names twice makes the whole text
// unreadable: the parsed document would keep only one of the two values, and
// which one the writer meant cannot be told. Keys inside ignored values are
// not looked at.
std::optional<std::vector<std::array<std::optional<std::string>, 3>>>
read_list(std::string_view text, const ElementKeys& shape) {
    // With exceptions switched off, malformed text comes back as a discarded value, so bad stored
    // text is an ordinary result here.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array())
        return std::nullopt;
    // This has to look at the original text, because the parsed document no longer shows that a
    // key was repeated.
    if (find_repeated_key(text, 2))
        return std::nullopt;
    std::vector<std::array<std::optional<std::string>, 3>> out;
    out.reserve(parsed.size());
    for (const auto& element : parsed) {
        std::array<std::optional<std::string>, 3> fields;
        // One bad element rejects the list. Dropping just that element could lose a condition and
        // make the rule match more messages than it was written for.
        if (!read_element(element, shape, fields))
            return std::nullopt;
        out.push_back(std::move(fields));
    }
    return out;
}

constexpr ElementKeys kConditionShape{{"field", "op", "value"}, 3, 2};
// The null third key is never looked up, as the loops stop at a count of 2.
constexpr ElementKeys kActionShape{{"kind", "param", nullptr}, 2, 1};

} // namespace

std::string debug_text(std::string_view text) {
    std::string out = "\"";
    std::size_t pos = 0;
    // The loop goes by length, so a NUL inside the text is shown as \0 and does not end the
    // output.
    while (pos < text.size()) {
        const std::size_t start = pos;
        // next_utf8 moves `pos` past the character, which is why the start is kept for copying the
        // bytes. Each `continue` below therefore goes straight on to the next character.
        char32_t cp = next_utf8(text, pos);
        switch (cp) {
        case U'"':
            out += "\\\"";
            continue;
        case U'\\':
            out += "\\\\";
            continue;
        case U'\t':
            out += "\\t";
            continue;
        case U'\r':
            out += "\\r";
            continue;
        case U'\n':
            out += "\\n";
            continue;
        case U'\0':
            out += "\\0";
            continue;
        default:
            break;
        }
        if (printable(cp)) {
            out.append(text.substr(start, pos - start));
        } else {
            // Sixteen bytes are enough: three for the opening, at most eight hex digits, the
            // closing brace and the terminator make thirteen.
            char buf[16];
            std::snprintf(buf, sizeof buf, "\\u{%x}", static_cast<unsigned>(cp));
            out += buf;
        }
    }
    out += "\"";
    return out;
}

// Gives, for example, RuleConditionSpec { field: "subject", op: "contains", value: Some("x") }, or
// None where the value is absent.
std::string debug_text(const RuleConditionSpec& condition) {
    std::string out = "RuleConditionSpec { field: " + debug_text(condition.field) +
                      ", op: " + debug_text(condition.op) + ", value: ";
    out += condition.value ? "Some(" + debug_text(*condition.value) + ")" : std::string("None");
    out += " }";
    return out;
}

namespace {

// Counts code points by skipping UTF-8 continuation bytes, those of the form 10xxxxxx. The text
// "规则" has six bytes, of which two are lead bytes, so the count is 2 and the limit treats Chinese
// and Latin text alike.
std::size_t char_count(std::string_view text) {
    std::size_t count = 0;
    for (unsigned char c : text)
        count += (c & 0xC0) != 0x80;
    return count;
}

// A text of exactly kMaxRuleTextChars characters is still accepted.
bool too_long(std::string_view text) {
    return char_count(text) > kMaxRuleTextChars;
}

// An absent text is never too long. Callers with a plain string must name string_view themselves:
// a std::string converts to either overload's parameter, and the call would be ambiguous.
bool too_long(const std::optional<std::string>& text) {
    return text && too_long(std::string_view(*text));
}

std::string too_long_text(std::string_view what) {
    return std::string(what) + " 过长（最多 " + std::to_string(kMaxRuleTextChars) + " 个字符）";
}

} // namespace

// The first failed check decides the error, so the order matters: the name, empty lists, then each
// condition and each action in turn. The JSON texts are built only after all checks have passed,
// with the values as given, untrimmed.
ApiResult<RuleJsonTexts> validate_rule_input(const RuleInputDto& input) {
    if (blank(std::string_view(input.name)))
        return std::unexpected(ApiError::config(kRuleNameEmptyText));
    // Every value is compared with every new message: a bound keeps one
    // rule from slowing every synchronisation down.
    if (too_long(std::string_view(input.name)))
        return std::unexpected(ApiError::config(too_long_text("规则名称")));
    if (input.conditions.empty())
        return std::unexpected(ApiError::config(kRuleNoConditionText));
    if (input.actions.empty())
        return std::unexpected(ApiError::config(kRuleNoActionText));

    for (const auto& c : input.conditions) {
        if (!in_table(kRuleFields, c.field))
            return std::unexpected(ApiError::config(
                "条件字段 " + debug_text(RuleConditionSpec{c.field, c.op, c.value}) +
                " 非法（合法: " + debug_table(kRuleFields) + "）"));
        if (!in_table(kRuleOps, c.op))
            return std::unexpected(ApiError::config(
                "匹配方式 " + debug_text(c.op) + " 非法（合法: " + debug_table(kRuleOps) + "）"));
        if (c.field == "subject" || c.field == "from" || c.field == "to") {
            // The engine has no is_set for text fields and never matches an empty value, so a
            // condition like this would leave the rule without effect.
            if (c.op == "is_set" || blank_or_absent(c.value))
                return std::unexpected(
                    ApiError::config("文本条件 " + debug_text(c.field) + " 需要 value"));
        } else if (c.field == "risk_flags") {
            if (c.op != "is_set")
                return std::unexpected(ApiError::config("risk_flags 仅支持 is_set"));
        } else if (c.op != "equals") {
            // By now the field is in the table and is neither a text field nor risk_flags, which
            // leaves has_attachment.
            return std::unexpected(
                ApiError::config("has_attachment 仅支持 equals（\"true\"/\"false\"）"));
        }
        if (too_long(c.value))
            return std::unexpected(
                ApiError::config(too_long_text("条件 " + debug_text(c.field) + " 的 value")));
    }

    // Copied into the spec type because rule_actions_json takes that type and not the input one.
    std::vector<RuleActionSpec> actions;
    actions.reserve(input.actions.size());
    for (const auto& a : input.actions) {
        if (!in_table(kRuleActionKinds, a.kind))
            return std::unexpected(ApiError::config("动作 " + debug_text(a.kind) + " 非法（合法: " +
                                                    debug_table(kRuleActionKinds) + "）"));
        if (a.kind == "move_to_folder" && blank_or_absent(a.param))
            return std::unexpected(
                ApiError::config("move_to_folder 需要 param = 目标 folder rowid"));
        if (too_long(a.param))
            return std::unexpected(
                ApiError::config(too_long_text("动作 " + debug_text(a.kind) + " 的 param")));
        actions.push_back(RuleActionSpec{a.kind, a.param});
    }
    return RuleJsonTexts{conditions_json(input.conditions), rule_actions_json(actions)};
}

// Returns the trimmed word: " both " is stored as "both". active_rules compares the stored trigger
// exactly and would pass over a rule whose trigger kept its spaces.
ApiResult<std::string> parse_rule_trigger(std::string_view text) {
    std::string_view trimmed = trim_white_space(text);
    if (in_table(kRuleTriggers, trimmed))
        return std::string(trimmed);
    return std::unexpected(
        ApiError::config("trigger 仅 incoming|manual|both，得到 " + debug_text(trimmed)));
}

// One action without a parameter gives [{"kind":"mark_read","param":null}]; an empty list gives
// [].
std::string rule_actions_json(const std::vector<RuleActionSpec>& actions) {
    Json list = Json::array();
    for (const auto& a : actions) {
        Json item = Json::object();
        item["kind"] = a.kind;
        item["param"] = nullable(a.param);
        list.push_back(std::move(item));
    }
    return compact(list);
}

// An empty array is readable and gives an empty list, which is different from no result; a caller
// that needs at least one condition must check for that itself.
std::optional<std::vector<RuleConditionSpec>> read_rule_conditions(std::string_view text) {
    auto list = read_list(text, kConditionShape);
    if (!list)
        return std::nullopt;
    std::vector<RuleConditionSpec> out;
    out.reserve(list->size());
    // The shape requires the first two texts, so dereferencing them is valid; the third stays
    // optional.
    for (auto& f : *list)
        out.push_back(RuleConditionSpec{std::move(*f[0]), std::move(*f[1]), std::move(f[2])});
    return out;
}

std::optional<std::vector<RuleActionSpec>> read_rule_actions(std::string_view text) {
    auto list = read_list(text, kActionShape);
    if (!list)
        return std::nullopt;
    std::vector<RuleActionSpec> out;
    out.reserve(list->size());
    for (auto& f : *list)
        out.push_back(RuleActionSpec{std::move(*f[0]), std::move(f[1])});
    return out;
}

// Takes the row by value so that its name and trigger can be moved out. An unreadable list becomes
// an empty one, so the rule can still be listed, whereas active_rules leaves such a rule out of a
// run.
RuleDto parse_rule_specs(store::RuleRow row) {
    RuleDto dto;
    dto.id = row.id;
    dto.account_id = row.account_id;
    dto.name = std::move(row.name);
    dto.priority = row.priority;
    dto.enabled = row.enabled;
    dto.trigger = std::move(row.trigger);
    dto.conditions =
        read_rule_conditions(row.conditions_json).value_or(std::vector<RuleConditionSpec>{});
    dto.actions = read_rule_actions(row.actions_json).value_or(std::vector<RuleActionSpec>{});
    dto.stop_processing = row.stop_processing;
    return dto;
}

} // namespace orvan::api
