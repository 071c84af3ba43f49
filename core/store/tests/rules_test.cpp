/*
 * Checks how mail rules are stored, listed and changed. A rule belongs to one account or, without
 * an account id, to all of them, and the list for an account merges both kinds. Updates, switches
 * and deletes report how many rows they touched, so a missing id shows up as 0 and not as an
 * error. A rule that cannot be read fails the whole list.
 */
#include "store/rules.hpp"
#include "test_db.hpp"

#include <gtest/gtest.h>

using namespace orvan;
using namespace orvan::store;
using namespace orvan::store::test;

namespace {

// Leaves enabled and stop_processing at their defaults, true and false, which the round trip test
// relies on.
RuleFields fields(const std::string& name, std::int64_t priority) {
    RuleFields f;
    f.name = name;
    f.priority = priority;
    f.trigger = "incoming";
    f.conditions_json = R"([{"field":"from","op":"contains","value":"boss"}])";
    f.actions_json = R"([{"kind":"flag","param":""}])";
    return f;
}

std::vector<std::string> names(const std::vector<RuleRow>& rows) {
    std::vector<std::string> out;
    for (auto& r : rows)
        out.push_back(r.name);
    return out;
}

} // namespace

TEST_F(StoreTest, RuleListsMergeAccountAndGlobalRulesByPriorityThenId) {
    auto one = add_account("one");
    auto two = add_account("two");
    struct Seed {
        std::optional<std::int64_t> account;
        const char* name;
        std::int64_t priority;
    };
    // Ids follow this order and settle ties. For account one, global-neg at -5 comes first, then
    // global-a and one-a, both at 0, in order of insertion, then one-b at 10. Asking without an
    // account gives the global rules alone.
    const Seed seeds[] = {
        {one, "one-b", 10}, {std::nullopt, "global-a", 0},    {two, "two-a", -10},
        {one, "one-a", 0},  {std::nullopt, "global-neg", -5},
    };
    for (const auto& s : seeds)
        ASSERT_TRUE(insert_rule(db(), s.account, fields(s.name, s.priority)));

    struct Case {
        std::optional<std::int64_t> account;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {one, {"global-neg", "global-a", "one-a", "one-b"}},
        {two, {"two-a", "global-neg", "global-a"}},
        {std::nullopt, {"global-neg", "global-a"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(names(list_rules_for_account(db(), c.account).value()), c.want);
}

TEST_F(StoreTest, RuleRowsRoundTripAndReportMissingIdsAsZero) {
    auto account = add_account();
    auto f = fields("move", 3);
    f.trigger = "both";
    f.stop_processing = true;
    auto id = insert_rule(db(), account, f).value();
    auto row = get_rule(db(), id).value();
    ASSERT_TRUE(row);
    EXPECT_EQ(row->account_id, account);
    EXPECT_EQ(row->trigger, "both");
    EXPECT_EQ(row->conditions_json, f.conditions_json);
    EXPECT_TRUE(row->enabled);
    EXPECT_TRUE(row->stop_processing);

    // Starts from fresh fields, so stop_processing is false again. The update writes that too,
    // while the account stays because it is not part of RuleFields.
    auto changed = fields("renamed", 1);
    changed.enabled = false;
    EXPECT_EQ(update_rule(db(), id, changed).value(), 1);
    row = get_rule(db(), id).value();
    EXPECT_EQ(row->name, "renamed");
    EXPECT_EQ(row->account_id, account);
    EXPECT_FALSE(row->enabled);
    EXPECT_FALSE(row->stop_processing);
    EXPECT_EQ(set_rule_enabled(db(), id, true).value(), 1);
    EXPECT_TRUE(get_rule(db(), id).value()->enabled);

    // Any non-zero integer is true.
    ASSERT_TRUE(db().execute("UPDATE rule SET enabled = 2, stop_processing = 2 WHERE id = ?1", id));
    EXPECT_TRUE(get_rule(db(), id).value()->enabled);
    EXPECT_TRUE(get_rule(db(), id).value()->stop_processing);

    // The test has inserted a single rule, so an id this far above it cannot exist.
    const std::int64_t missing = id + 100;
    EXPECT_EQ(get_rule(db(), missing).value(), std::nullopt);
    EXPECT_EQ(update_rule(db(), missing, changed).value(), 0);
    EXPECT_EQ(set_rule_enabled(db(), missing, false).value(), 0);
    EXPECT_EQ(delete_rule(db(), missing).value(), 0);
    EXPECT_EQ(delete_rule(db(), id).value(), 1);
    EXPECT_EQ(get_rule(db(), id).value(), std::nullopt);
}

TEST_F(StoreTest, AnUnreadableRuleFailsTheList) {
    auto id = insert_rule(db(), std::nullopt, fields("r", 0)).value();
    // SQLite stores text that does not look like a number unchanged even in an integer column, so
    // the update succeeds and the trouble appears only when the priority is read.
    ASSERT_TRUE(db().execute("UPDATE rule SET priority = 'high' WHERE id = ?1", id));
    auto list = list_rules_for_account(db(), std::nullopt);
    ASSERT_FALSE(list);
    EXPECT_TRUE(list.error().is_sql());
}
