#pragma once

// The vocabulary of mail rules, the check of a rule form before it is stored,
// and the two stored JSON texts (conditions and actions) written and read
// back. Pure computation: no database, no lock.

#include "api/api_error.hpp"
#include "api/inputs.hpp"
#include "api/records.hpp"
#include "store/rules.hpp"

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvan::api {

inline constexpr std::array<std::string_view, 5> kRuleFields = {"subject", "from", "to",
                                                                "has_attachment", "risk_flags"};
inline constexpr std::array<std::string_view, 4> kRuleOps = {"contains", "equals", "starts_with",
                                                             "is_set"};
inline constexpr std::array<std::string_view, 6> kRuleActionKinds = {
    "move_to_folder", "mark_read", "mark_starred", "add_label", "delete_local", "notify"};
inline constexpr std::array<std::string_view, 3> kRuleTriggers = {"incoming", "manual", "both"};

inline constexpr const char* kRuleNameEmptyText = "规则名称不能为空";
// The longest name, condition value or action param a rule may hold.
inline constexpr std::size_t kMaxRuleTextChars = 1000;
inline constexpr const char* kRuleNoConditionText =
    "至少一个条件（多个条件按 AND 组合，须全部满足）";
inline constexpr const char* kRuleNoActionText = "至少一个动作";

// The stored texts of a form that passed the check.
struct RuleJsonTexts {
    std::string conditions_json;
    std::string actions_json;
};

// Checks name, conditions and actions of a rule form, in that order, and
// writes the two stored texts. Refusals are Config errors.
ApiResult<RuleJsonTexts> validate_rule_input(const RuleInputDto& input);

// The trimmed trigger when it is one of the known triggers.
ApiResult<std::string> parse_rule_trigger(std::string_view text);

// The stored actions text of a non-empty action list.
std::string rule_actions_json(const std::vector<RuleActionSpec>& actions);

// A stored rule with its two lists read back for the pages. A text that
// cannot be read (not an array of the expected elements, a repeated key)
// gives an empty list for its half.
RuleDto parse_rule_specs(store::RuleRow row);

// The two stored lists read strictly; none when the text is not such a list.
std::optional<std::vector<RuleConditionSpec>> read_rule_conditions(std::string_view text);
std::optional<std::vector<RuleActionSpec>> read_rule_actions(std::string_view text);

// Texts inside refusal messages: a text between double quotes with escapes,
// a condition spelled out, a table in brackets.
std::string debug_text(std::string_view text);
std::string debug_text(const RuleConditionSpec& condition);
template <std::size_t N> std::string debug_table(const std::array<std::string_view, N>& table) {
    std::string out = "[";
    for (std::size_t i = 0; i < N; ++i) {
        if (i)
            out += ", ";
        out += debug_text(table[i]);
    }
    out += "]";
    return out;
}

} // namespace orvan::api
