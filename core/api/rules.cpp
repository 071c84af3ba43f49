/*
 * Create and update check the form before the database is touched, pack it into one store row
 * through fields_of, write that in a database step and answer with the rule fetched again through
 * reread, so the caller sees what was stored. Toggle and delete take no form and judge success by
 * the row count the store gives back. The commands run their database work as closures through
 * run_db_step and keep no state of their own between calls.
 */
#include "api/rules.hpp"

#include "api/core.hpp"
#include "api/rule_text.hpp"
#include "store/rules.hpp"

namespace orvan::api {

namespace {

// The enabled flag is a parameter because the two callers differ: create passes true, update the
// value of the row it has just read. The account is not part of these fields; create hands it to
// the insert separately.
store::RuleFields fields_of(const RuleInputDto& input, bool enabled, std::string trigger,
                            RuleJsonTexts texts) {
    store::RuleFields f;
    f.name = input.name;
    f.priority = input.priority;
    f.enabled = enabled;
    f.trigger = std::move(trigger);
    f.conditions_json = std::move(texts.conditions_json);
    f.actions_json = std::move(texts.actions_json);
    f.stop_processing = input.stop_processing;
    return f;
}

// The stored row read back; a row gone in between is the store's own
// not-found text.
asio::awaitable<ApiResult<RuleDto>> reread(AppCore& core, std::int64_t rule_id) {
    auto read = [rule_id](store::Database& db) { return store::get_rule(db, rule_id); };
    auto row = co_await run_db_step(core, std::move(read));
    if (!row)
        co_return std::unexpected(row.error());
    // Two layers to rule out before the double dereference: the outer result is a failed database
    // step, the inner optional a missing row.
    if (!*row)
        co_return std::unexpected(
            map_store_error(store::StoreError::not_found(rule_not_found_text(rule_id))));
    co_return parse_rule_specs(std::move(**row));
}

} // namespace

std::string rule_not_found_text(std::int64_t rule_id) {
    return "rule " + std::to_string(rule_id);
}

asio::awaitable<ApiResult<RuleDto>> create_rule(AppCore& core, RuleInputDto input) {
    auto texts = validate_rule_input(input);
    if (!texts)
        co_return std::unexpected(texts.error());
    // Parsed after the lists, so a form with both a bad condition and a bad trigger is refused for
    // the condition.
    auto trigger = parse_rule_trigger(input.trigger);
    if (!trigger)
        co_return std::unexpected(trigger.error());
    // The closure owns its copy of the fields, so the database step needs nothing from this
    // coroutine's locals.
    auto insert = [account = input.account_id,
                   fields = fields_of(input, true, std::move(*trigger), std::move(*texts))](
                      store::Database& db) { return store::insert_rule(db, account, fields); };
    auto id = co_await run_db_step(core, std::move(insert));
    if (!id)
        co_return std::unexpected(id.error());
    co_return co_await reread(core, *id);
}

asio::awaitable<ApiResult<RuleDto>> update_rule(AppCore& core, std::int64_t rule_id,
                                                RuleInputDto input) {
    auto texts = validate_rule_input(input);
    if (!texts)
        co_return std::unexpected(texts.error());
    auto read = [rule_id](store::Database& db) { return store::get_rule(db, rule_id); };
    auto row = co_await run_db_step(core, std::move(read));
    if (!row)
        co_return std::unexpected(row.error());
    if (!*row)
        co_return std::unexpected(ApiError::not_found(rule_not_found_text(rule_id)));
    // The trigger waits until the row is found: an unknown id with a bad trigger answers
    // not-found, while bad lists are refused before the lookup.
    auto trigger = parse_rule_trigger(input.trigger);
    if (!trigger)
        co_return std::unexpected(trigger.error());
    auto write = [rule_id, fields = fields_of(input, (*row)->enabled, std::move(*trigger),
                                              std::move(*texts))](store::Database& db) {
        return store::update_rule(db, rule_id, fields);
    };
    auto written = co_await run_db_step(core, std::move(write));
    if (!written)
        co_return std::unexpected(written.error());
    co_return co_await reread(core, rule_id);
}

asio::awaitable<ApiResult<void>> toggle_rule(AppCore& core, std::int64_t rule_id, bool enabled) {
    auto set = [rule_id, enabled](store::Database& db) {
        return store::set_rule_enabled(db, rule_id, enabled);
    };
    auto changed = co_await run_db_step(core, std::move(set));
    if (!changed)
        co_return std::unexpected(changed.error());
    // The step itself succeeded here; a count of zero means that no row had this id.
    if (*changed == 0)
        co_return std::unexpected(ApiError::not_found(rule_not_found_text(rule_id)));
    co_return ApiResult<void>{};
}

asio::awaitable<ApiResult<void>> delete_rule(AppCore& core, std::int64_t rule_id) {
    auto remove = [rule_id](store::Database& db) { return store::delete_rule(db, rule_id); };
    auto removed = co_await run_db_step(core, std::move(remove));
    if (!removed)
        co_return std::unexpected(removed.error());
    if (*removed == 0)
        co_return std::unexpected(ApiError::not_found(rule_not_found_text(rule_id)));
    co_return ApiResult<void>{};
}

asio::awaitable<ApiResult<std::vector<RuleDto>>>
list_rules(AppCore& core, std::optional<std::int64_t> account_id) {
    // -1 names no account: only the rules of every account match it.
    auto list = [account = account_id.value_or(-1)](store::Database& db) {
        return store::list_rules_for_account(db, account);
    };
    auto rows = co_await run_db_step(core, std::move(list));
    if (!rows)
        co_return std::unexpected(rows.error());
    std::vector<RuleDto> out;
    out.reserve(rows->size());
    // A rule whose stored text cannot be read stays in the list with that half empty, so one bad
    // row does not hide the others.
    for (auto& row : *rows)
        out.push_back(parse_rule_specs(std::move(row)));
    co_return out;
}

} // namespace orvan::api
