/*
 * Stores mail rules, each for one account or for all of them, and rewrites their folder targets
 * when one folder takes the place of another. Conditions and actions are kept as JSON text, which
 * most functions pass through unread; retarget_rule_moves alone looks inside, and uses
 * rule_target_folder to decide which actions name the old folder.
 */
#include "store/rules.hpp"

#include "common/text.hpp"
#include "common/try.hpp"

#include <charconv>
#include <set>

namespace orvan::store {

namespace {

// "trigger" is an SQL keyword, hence quoted in every statement.
#define RULE_COLUMNS                                                                               \
    "SELECT id, account_id, name, priority, enabled, \"trigger\", conditions_json, "               \
    "actions_json, stop_processing FROM rule "

// Reads by position in the order of RULE_COLUMNS. An empty account_id marks a global rule.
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

// Global and account rules come back as one sequence, not as two groups: a global rule of priority
// 5 precedes an account rule of priority 10, and equal priorities go by the lower id.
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

// The account is not in the SET list, so an edited rule stays with the account it was made for.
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

// Reads a folder id out of an action's param text: " +42 " gives 42 and "-5" gives -5, while an
// empty text, a lone "+" or "12a" gives nothing.
std::optional<std::int64_t> rule_target_folder(std::string_view param) {
    std::string_view text = trim_white_space(param);
    // from_chars accepts a minus but no plus, so the plus is taken off by hand. The second sign
    // test keeps "+-5" from being read as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && (text.front() == '+' || text.front() == '-'))
            return std::nullopt;
    }
    if (text.empty())
        return std::nullopt;
    std::int64_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A number too large for 64 bits sets ec; trailing text, as in "12a", leaves end short of the
    // last character.
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

// Matches are gathered into a list before the first update, so json_each is not walking a column
// while it is rewritten. The query tests for an object again inside a CASE because SQL does not
// promise to evaluate AND terms in order, and json_extract can fail on a plain value.
StoreResult<std::int64_t> retarget_rule_moves(Database& db, std::int64_t from, std::int64_t to) {
    struct Param {
        std::int64_t rule;
        // Position in the actions array. Setting a param moves no element, so the positions stay
        // right when one rule has several matches.
        std::int64_t index;
        std::string text;
    };
    // Only arrays of objects are looked into: a text the rule reader would
    // not take is left as it is, and json_each must not fail on it.
    auto params = TRY(db.query_list(
        "SELECT r.id, a.key, json_extract(a.value, '$.param') FROM rule r, json_each(CASE WHEN "
        "json_valid(r.actions_json) AND json_type(r.actions_json) = 'array' THEN r.actions_json "
        "ELSE '[]' END) a WHERE a.type = 'object' AND CASE WHEN a.type = 'object' THEN "
        "json_extract(a.value, '$.kind') = 'move_to_folder' AND json_type(a.value, '$.param') = "
        "'text' ELSE 0 END",
        [](Statement& s) -> DbResult<Param> {
            return Param{TRY(s.int64(0)), TRY(s.int64(1)), TRY(s.text(2))};
        }));
    // A set, so a rule with two rewritten actions counts once in the answer.
    std::set<std::int64_t> changed;
    // Bound as text so that the new param is a JSON string; the query above passes over numbers,
    // so a later call would not find one.
    const std::string target = std::to_string(to);
    for (const Param& p : params) {
        // Compared as a number, so "+7" matches folder 7. A param that is no number gives an empty
        // optional, which differs from every id and is skipped.
        if (rule_target_folder(p.text) != from)
            continue;
        // Position 2 gives the path "$[2].param"; the rest of the array keeps its values.
        TRY(db.execute("UPDATE rule SET actions_json = json_set(actions_json, '$[' || ?2 || "
                       "'].param', ?3) WHERE id = ?1",
                       p.rule, p.index, target));
        changed.insert(p.rule);
    }
    return static_cast<std::int64_t>(changed.size());
}

} // namespace orvan::store
