#pragma once

// The rule commands' work on the core: create, update, enable or disable,
// delete and list mail rules. The commands never run a rule.

#include "api/api_error.hpp"
#include "api/inputs.hpp"
#include "api/records.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <vector>

namespace orvan::api {

class AppCore;

// The text of a rule that does not exist: "rule {id}".
std::string rule_not_found_text(std::int64_t rule_id);

// A new rule, always enabled, as stored.
asio::awaitable<ApiResult<RuleDto>> create_rule(AppCore& core, RuleInputDto input);
// Name, priority, trigger, lists and stop flag replaced; account and
// enabled flag kept.
asio::awaitable<ApiResult<RuleDto>> update_rule(AppCore& core, std::int64_t rule_id,
                                                RuleInputDto input);
asio::awaitable<ApiResult<void>> toggle_rule(AppCore& core, std::int64_t rule_id, bool enabled);
asio::awaitable<ApiResult<void>> delete_rule(AppCore& core, std::int64_t rule_id);
// Without an account only the rules of every account; with one, those and
// the account's, by priority then id.
asio::awaitable<ApiResult<std::vector<RuleDto>>> list_rules(AppCore& core,
                                                            std::optional<std::int64_t> account_id);

} // namespace orvan::api
