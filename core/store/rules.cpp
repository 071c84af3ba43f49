#include "store/rules.hpp"

#include "common/try.hpp"

namespace orvan::store {

namespace {

// "trigger" is an SQL keyword, hence quoted in every statement.
#define RULE_COLUMNS                                                                               \
    "SELECT id, account_id, name, priority, enabled, \"trigger\", conditions_json, "               \
    "actions_json, stop_processing FROM rule "

DbResult<RuleRow> read_rule(Statement& s) {
    RuleRow r;
    r.id = TRY(s.int64(0));
    r.account_id = TRY(s.opt_int64(1));
    r.name = TRY(s.text(2));
    r.priority = TRY(s.int64(3));
    r.enabled = TRY(s.boolean(4));
    r.trigger = TRY(s.text(5));
    r.conditions_json = TRY(s.text(6));
    r.actions_json = TRY(s.text(7));
    r.stop_processing = TRY(s.boolean(8));
    return r;
}

} // namespace

StoreResult<std::vector<RuleRow>> list_rules_for_account(Database& db,
                                                         std::optional<std::int64_t> account_id) {
    // -1 is no account's id, so without an account only the global rules match.
    return TRY(db.query_list(RULE_COLUMNS "WHERE account_id IS NULL OR account_id = ?1 ORDER BY "
                                          "priority ASC, id ASC",
                             read_rule, account_id.value_or(-1)));
}

StoreResult<std::optional<RuleRow>> get_rule(Database& db, std::int64_t rule_id) {
    return TRY(db.query_optional(RULE_COLUMNS "WHERE id = ?1", read_rule, rule_id));
}

StoreResult<std::int64_t> insert_rule(Database& db, std::optional<std::int64_t> account_id,
                                      const RuleFields& r) {
    TRY(db.execute("INSERT INTO rule(account_id, name, priority, enabled, \"trigger\", "
                   "conditions_json, actions_json, stop_processing) VALUES "
                   "(?1,?2,?3,?4,?5,?6,?7,?8)",
                   account_id, r.name, r.priority, r.enabled, r.trigger, r.conditions_json,
                   r.actions_json, r.stop_processing));
    return db.last_insert_rowid();
}

StoreResult<std::int64_t> update_rule(Database& db, std::int64_t rule_id, const RuleFields& r) {
    return TRY(db.execute("UPDATE rule SET name=?2, priority=?3, enabled=?4, \"trigger\"=?5, "
                          "conditions_json=?6, actions_json=?7, stop_processing=?8 WHERE id=?1",
                          rule_id, r.name, r.priority, r.enabled, r.trigger, r.conditions_json,
                          r.actions_json, r.stop_processing));
}

StoreResult<std::int64_t> set_rule_enabled(Database& db, std::int64_t rule_id, bool enabled) {
    return TRY(db.execute("UPDATE rule SET enabled=?2 WHERE id=?1", rule_id, enabled));
}

StoreResult<std::int64_t> delete_rule(Database& db, std::int64_t rule_id) {
    return TRY(db.execute("DELETE FROM rule WHERE id = ?1", rule_id));
}

} // namespace orvan::store
