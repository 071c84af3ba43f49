#pragma once

// Mail rules applied to the messages a synchronisation has just stored. The
// synchronisation driver calls apply_incoming_rules once per account sync;
// nothing else runs rules.

#include "api/api_error.hpp"
#include "store/database.hpp"
#include "store/error.hpp"
#include "store/rules.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::api {

class AppCore;

struct RuleCondition {
    std::string field;
    std::string op;
    std::optional<std::string> value;
    // The value lower-cased once when the rule is prepared for a run, not
    // again for every message.
    std::optional<std::string> folded_value{};
};

struct RuleAction {
    std::string kind;
    std::optional<std::string> param;
};

struct ActiveRule {
    std::int64_t id = 0;
    std::int64_t priority = 0;
    bool stop_processing = false;
    std::vector<RuleCondition> conditions;
    std::vector<RuleAction> actions;
};

// What a condition sees of a message.
struct RuleMatchContext {
    std::optional<std::string> subject;
    std::string from_text;
    std::string recipients;
    std::int64_t risk_flags = 0;
    bool has_attachments = false;
};

// What one run did.
struct RuleRunReport {
    // Messages at least one rule matched.
    std::uint64_t matched = 0;
    // Server operations queued (flag changes and moves); they reach the
    // server on the account's next synchronisation, or on an extra replay
    // the driver runs at once.
    std::uint64_t queued_server_ops = 0;
    bool operator==(const RuleRunReport&) const = default;
};

// The rules a run evaluates: enabled, triggered by incoming mail, both
// stored lists readable, at least one condition. Other rules are left out.
std::vector<ActiveRule> active_rules(const std::vector<store::RuleRow>& rows);

// Ids of the matching rules in evaluation order (priority, then the order
// given, which is by id); stops after a matching rule that ends processing.
// Sorts `rules` by priority in place.
std::vector<std::int64_t> evaluate_rules(std::vector<ActiveRule>& rules,
                                         const RuleMatchContext& message);

// A text condition: false without a text or without a (non-empty) value;
// otherwise both lower-cased (full Unicode mapping, no trimming) and
// compared by "equals", "starts_with" or "contains".
bool match_text_condition(std::string_view op, const std::optional<std::string>& text,
                          const std::optional<std::string>& value);

// Carries out one message's collected actions on the connection, which the
// caller holds. Answers the number of server operations queued.
store::StoreResult<std::uint64_t> apply_rule_actions(store::Database& db, std::int64_t account_id,
                                                     std::int64_t message_id,
                                                     const std::vector<RuleAction>& actions);

// Runs the account's incoming rules over the messages a synchronisation
// stored, in the order given. Each database step runs on the core's blocking
// pool under the connection mutex. The first failed step ends the run;
// what earlier steps changed stays.
asio::awaitable<ApiResult<RuleRunReport>>
apply_incoming_rules(AppCore& core, std::vector<std::int64_t> message_ids, std::int64_t account_id);

} // namespace orvan::api
