#pragma once

#include "store/database.hpp"
#include "store/error.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::store {

struct RuleRow {
    std::int64_t id = 0;
    std::optional<std::int64_t> account_id; // absent: a rule of every account
    std::string name;
    std::int64_t priority = 0;
    bool enabled = true;
    std::string trigger = "incoming";
    std::string conditions_json;
    std::string actions_json;
    bool stop_processing = false;
};

// The fields a rule is stored with; the JSON texts are stored as given.
struct RuleFields {
    std::string name;
    std::int64_t priority = 0;
    bool enabled = true;
    std::string trigger;
    std::string conditions_json;
    std::string actions_json;
    bool stop_processing = false;
};

// The account's rules merged with the rules of every account, by ascending
// priority then id; without an account only the latter.
StoreResult<std::vector<RuleRow>> list_rules_for_account(Database& db,
                                                         std::optional<std::int64_t> account_id);
StoreResult<std::optional<RuleRow>> get_rule(Database& db, std::int64_t rule_id);
StoreResult<std::int64_t> insert_rule(Database& db, std::optional<std::int64_t> account_id,
                                      const RuleFields& rule);
// Overwrites every column but the account; answers the rows changed.
StoreResult<std::int64_t> update_rule(Database& db, std::int64_t rule_id, const RuleFields& rule);
StoreResult<std::int64_t> set_rule_enabled(Database& db, std::int64_t rule_id, bool enabled);
StoreResult<std::int64_t> delete_rule(Database& db, std::int64_t rule_id);

// The folder id a "move_to_folder" action names: its parameter read as a
// decimal signed 64-bit number, with white space around it and an optional
// sign. Nothing for any other text.
std::optional<std::int64_t> rule_target_folder(std::string_view param);

// Points every "move_to_folder" action that names `from` at `to` instead,
// leaving the rest of each rule's text as stored. Answers the rules changed.
StoreResult<std::int64_t> retarget_rule_moves(Database& db, std::int64_t from, std::int64_t to);

} // namespace orvan::store
