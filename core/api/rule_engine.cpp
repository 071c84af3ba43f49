/*
 * Runs an account's incoming-mail rules over stored messages, changing the local rows and queueing
 * the server operations that go with them. apply_incoming_rules loads the rule rows, active_rules
 * prepares them once per run, and evaluate_rules picks the matching ids for one message at a time.
 * The actions of the matching rules are joined in evaluation order and handed to a new
 * ActionRunner for that message. The runner applies flag changes as it meets them but holds back
 * the move until the list is done, so a flag operation is queued while the row still has its place
 * in the source folder.
 */
#include "api/rule_engine.hpp"

#include "api/core.hpp"
#include "api/message_steps.hpp"
#include "api/rule_text.hpp"
#include "common/text.hpp"
#include "store/eml_import.hpp"
#include "store/folders.hpp"
#include "store/messages.hpp"
#include "store/rules.hpp"
#include "store/sync_op_payload.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <climits>

namespace orvan::api {

namespace {

std::string lower_full(std::string_view text) {
    // ICU takes a 32-bit length, so the size is capped before the cast; a larger size could turn
    // negative. Text beyond 2147483647 bytes takes no part in the comparison.
    const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
    std::string out;
    // The root locale keeps the result independent of the machine's language: under a Turkish
    // locale "I" would become a dotless i, and "INVOICE" would no longer equal "invoice".
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), length))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

// The comparison of match_text_condition with the value already folded.
bool match_folded(std::string_view op, const std::optional<std::string>& text,
                  const std::string& needle) {
    // An empty needle has to be refused first: every string starts with and contains the empty
    // string, so such a condition would hold for every message that has the text.
    if (!text || needle.empty())
        return false;
    const std::string haystack = lower_full(*text);
    if (op == "equals")
        return haystack == needle;
    if (op == "starts_with")
        return haystack.starts_with(needle);
    if (op == "contains")
        return haystack.find(needle) != std::string::npos;
    return false;
}

// Uses the value folded by active_rules when there is one, so only the message text is lowered
// here. A condition built without folded_value goes through match_text_condition, which folds the
// value itself and gives the same answer.
bool text_condition_holds(const RuleCondition& c, const std::optional<std::string>& text) {
    if (!c.value || c.value->empty())
        return false;
    if (c.folded_value)
        return match_folded(c.op, text, *c.folded_value);
    return match_text_condition(c.op, text, c.value);
}

// Unknown fields and operators that do not fit the field give false. Since evaluate_rules needs
// all conditions to hold, one such condition keeps its whole rule from matching.
bool condition_holds(const RuleCondition& c, const RuleMatchContext& m) {
    if (c.field == "subject")
        return text_condition_holds(c, m.subject);
    // The sender and recipients texts are plain strings and so always count as present; when empty
    // they still match nothing, because the needle is not empty.
    if (c.field == "from")
        return text_condition_holds(c, m.from_text);
    if (c.field == "to")
        return text_condition_holds(c, m.recipients);
    if (c.field == "has_attachment" && c.op == "equals") {
        // Only "true", in lower case and after trimming, asks for attachments. An absent value or
        // another text asks for a message without them: with value "false" and no attachments,
        // both sides are false and the condition holds.
        const bool wants = c.value && trim_white_space(*c.value) == "true";
        return m.has_attachments == wants;
    }
    if (c.field == "risk_flags" && c.op == "is_set")
        return m.risk_flags != 0;
    return false;
}

// A row whose server place is known: a synchronised message with a UID of
// its folder. Imports and rows the replay retired have none, and no server
// operation may name them: the UID would be made up.
bool has_server_place(const store::MessageRecord& row) {
    return !row.orphaned && !store::is_local_message(row.uid, row.uidvalidity);
}

// Carries out the actions of one message in one pass. It keeps the pending move target and the
// operation count between actions, so an instance serves a single run; the database reference must
// outlive it.
class ActionRunner {
public:
    ActionRunner(store::Database& db, std::int64_t account_id, std::int64_t message_id)
        : db_(db), account_id_(account_id), message_id_(message_id) {}

    store::StoreResult<std::uint64_t> run(const std::vector<RuleAction>& actions) {
        for (const RuleAction& action : actions) {
            store::StoreResult<void> done{};
            // Starts as success, so an action kind not named below is passed over without an
            // error.
            if (action.kind == "mark_read")
                done = set_flag(store::kFlagSeen, false);
            else if (action.kind == "mark_starred")
                done = set_flag(store::kFlagFlagged, false);
            else if (action.kind == "delete_local")
                done = delete_local();
            else if (action.kind == "move_to_folder")
                done = choose_folder(action.param ? store::rule_target_folder(*action.param)
                                                  : std::nullopt);
            if (!done)
                return std::unexpected(std::move(done).error());
        }
        // Moving last makes the final choice win and keeps the flag operations ahead of the move.
        // For mark_read, move to 7, move to 9 on an unread message with a server place, the queue
        // gets one flag change and one move to 9, and the answer is 2.
        if (move_target_) {
            if (auto moved = move_to(*move_target_); !moved)
                return std::unexpected(std::move(moved).error());
        }
        return queued_;
    }

private:
    // Reads the row afresh for each step, since an earlier action of the same run may have changed
    // its flags; a copy kept from the start would write those flags back.
    store::StoreResult<std::optional<store::MessageRecord>> read_row() {
        return store::get_message_record(db_, message_id_);
    }

    // Adds the bit to the flags the row has now, keeping the others: flags 4 with bit 1 give 5. A
    // row that no longer exists counts as done. With `always`, the update and the server operation
    // go ahead even when the bit was already set.
    store::StoreResult<void> set_flag(std::int64_t bit, bool always) {
        auto row = read_row();
        if (!row)
            return std::unexpected(std::move(row).error());
        if (!*row)
            return {};
        const std::int64_t flags = (*row)->flags | bit;
        if (!always && flags == (*row)->flags)
            return {};
        if (auto updated = store::update_message_flags(db_, message_id_, flags); !updated)
            return std::unexpected(std::move(updated).error());
        if (!has_server_place(**row))
            return {};
        // The payload carries the full new flag value, not just the added bit, together with the
        // folder, UID and UIDVALIDITY that were read with the row.
        auto queued = store::queue_sync_op(
            db_, (*row)->account_id, (*row)->folder_id, message_id_,
            store::FlagsPayload{flags, (*row)->folder_id, (*row)->uid, (*row)->uidvalidity});
        if (!queued)
            return std::unexpected(std::move(queued).error());
        ++queued_;
        return {};
    }

    // Prefers a move to the account's first listed Trash folder and merely records it as the
    // target, so a later move_to_folder in the list replaces it. Without a Trash folder the
    // message gets the deleted flag at once, and a target chosen earlier stays in force.
    store::StoreResult<void> delete_local() {
        auto folders = store::list_folders_for_account(db_, account_id_);
        if (!folders)
            return std::unexpected(std::move(folders).error());
        for (const store::FolderRow& folder : *folders)
            if (folder.special_use == store::SpecialUse::Trash) {
                move_target_ = folder.id;
                return {};
            }
        return set_flag(store::kFlagDeleted, true);
    }

    // Records the folder only if it exists and belongs to this account. A missing id, a vanished
    // folder or one of another account is no error and leaves an earlier choice as it was.
    store::StoreResult<void> choose_folder(std::optional<std::int64_t> folder_id) {
        if (!folder_id)
            return {};
        auto folder = store::get_folder(db_, *folder_id);
        if (!folder)
            return std::unexpected(std::move(folder).error());
        if (*folder && (*folder)->account_id == account_id_)
            move_target_ = *folder_id;
        return {};
    }

    // One move per message and run, to the last folder chosen: a second
    // move queued behind the first would name the message by a UID it no
    // longer has once the first has reached the server.
    store::StoreResult<void> move_to(std::int64_t target_id) {
        auto row = read_row();
        if (!row)
            return std::unexpected(std::move(row).error());
        // A message already in the target needs no move, and queueing one would name the same
        // folder as source and destination.
        if (!*row || (*row)->folder_id == target_id)
            return {};
        auto target = store::get_folder(db_, target_id);
        if (!target)
            return std::unexpected(std::move(target).error());
        if (!*target)
            return {};
        // The queued move names the source by its remote name, so the source row must be read
        // before the message leaves it. If that folder row is gone, only the local row moves and
        // nothing is queued.
        auto source = store::get_folder(db_, (*row)->folder_id);
        if (!source)
            return std::unexpected(std::move(source).error());
        if (has_server_place(**row) && *source) {
            // The same queued move the move command writes: the replay
            // carries it out with UID MOVE, or UID COPY and the removal of
            // that one UID, and gives the row its UID in the target.
            auto queued = store::queue_sync_op(
                db_, (*row)->account_id, target_id, message_id_,
                store::TransferPayload{true, message_id_, (*source)->remote_name, target_id,
                                       (*target)->remote_name, (*row)->uid});
            if (!queued)
                return std::unexpected(std::move(queued).error());
            ++queued_;
            // Its UID belongs to the source: in the target it has none until
            // the replay or the target's sync says which, so nothing queued
            // meanwhile can reach another message under that UID.
            return store::unplace_message(db_, message_id_, target_id);
        }
        // A local or orphaned message changes folder in the database alone; the operation count
        // stays as it is.
        return store::update_message_folder(db_, message_id_, target_id);
    }

    store::Database& db_;
    std::int64_t account_id_;
    std::int64_t message_id_;
    // The folder chosen last, or none while no action has asked for a move.
    std::optional<std::int64_t> move_target_;
    std::uint64_t queued_ = 0;
};

} // namespace

bool match_text_condition(std::string_view op, const std::optional<std::string>& text,
                          const std::optional<std::string>& value) {
    if (!text || !value || value->empty())
        return false;
    return match_folded(op, text, lower_full(*value));
}

// Copies nothing from the row but the id, priority and stop flag; conditions and actions come from
// its parsed JSON texts. The result keeps the order of the rows, which later decides between rules
// of equal priority.
std::vector<ActiveRule> active_rules(const std::vector<store::RuleRow>& rows) {
    std::vector<ActiveRule> out;
    for (const store::RuleRow& row : rows) {
        if (!row.enabled || (row.trigger != "incoming" && row.trigger != "both"))
            continue;
        auto conditions = read_rule_conditions(row.conditions_json);
        auto actions = read_rule_actions(row.actions_json);
        // The program never stores a rule without a condition: such a row
        // would match every message, and with "delete_local" empty the
        // mailbox. It is left out like any other unreadable rule.
        if (!conditions || !actions || conditions->empty())
            continue;
        ActiveRule rule;
        rule.id = row.id;
        rule.priority = row.priority;
        rule.stop_processing = row.stop_processing;
        for (auto& c : *conditions) {
            RuleCondition condition{std::move(c.field), std::move(c.op), std::move(c.value)};
            if (condition.value)
                condition.folded_value = lower_full(*condition.value);
            rule.conditions.push_back(std::move(condition));
        }
        for (auto& a : *actions)
            rule.actions.push_back(RuleAction{std::move(a.kind), std::move(a.param)});
        out.push_back(std::move(rule));
    }
    return out;
}

std::vector<std::int64_t> evaluate_rules(std::vector<ActiveRule>& rules,
                                         const RuleMatchContext& message) {
    // The sort must be stable so that equal priorities keep their given order. Rules 1, 2 and 3
    // with priorities 5, 1 and 1 are tried as 2, 3, 1; if 2 matches and stops processing, the
    // answer is just 2. Sorting again for the next message changes nothing.
    std::stable_sort(rules.begin(), rules.end(), [](const ActiveRule& a, const ActiveRule& b) {
        return a.priority < b.priority;
    });
    std::vector<std::int64_t> matched;
    for (const ActiveRule& rule : rules) {
        // all_of is true for an empty list, so a rule without conditions would match here;
        // active_rules is what keeps such rules out.
        const bool all =
            std::all_of(rule.conditions.begin(), rule.conditions.end(),
                        [&](const RuleCondition& c) { return condition_holds(c, message); });
        if (!all)
            continue;
        matched.push_back(rule.id);
        if (rule.stop_processing)
            break;
    }
    return matched;
}

store::StoreResult<std::uint64_t> apply_rule_actions(store::Database& db, std::int64_t account_id,
                                                     std::int64_t message_id,
                                                     const std::vector<RuleAction>& actions) {
    ActionRunner runner(db, account_id, message_id);
    return runner.run(actions);
}

// The ids are taken by value because the coroutine suspends at each database step and must own the
// list until it ends.
asio::awaitable<ApiResult<RuleRunReport>>
apply_incoming_rules(AppCore& core, std::vector<std::int64_t> message_ids,
                     std::int64_t account_id) {
    RuleRunReport report;
    auto load_rules = [account_id](store::Database& db) {
        return store::list_rules_for_account(db, account_id);
    };
    auto rows = co_await run_db_step(core, std::move(load_rules));
    if (!rows)
        co_return std::unexpected(rows.error());
    // Prepared once, before the loop, so parsing and folding are not repeated per message. Without
    // a usable rule the run ends here and reads no message.
    std::vector<ActiveRule> rules = active_rules(*rows);
    if (rules.empty())
        co_return report;

    for (std::int64_t message_id : message_ids) {
        auto load_message = [message_id](store::Database& db) {
            return store::get_message_record(db, message_id);
        };
        auto row = co_await run_db_step(core, std::move(load_message));
        if (!row)
            co_return std::unexpected(row.error());
        // The row may have gone, moved to another account or been orphaned since the ids were
        // collected; it is then skipped and does not count as matched.
        if (!*row || (*row)->account_id != account_id || (*row)->orphaned)
            continue;
        // The context is a copy taken before the actions run, so what one rule does to a message
        // cannot change whether another rule matches it.
        RuleMatchContext context{(*row)->subject, (*row)->from_text, (*row)->recipients,
                                 (*row)->risk_flags, (*row)->has_attachments};
        auto matched = evaluate_rules(rules, context);
        if (matched.empty())
            continue;
        ++report.matched;
        std::vector<RuleAction> actions;
        for (std::int64_t rule_id : matched) {
            // The search finds its rule because the ids came from this same vector and nothing has
            // been removed since; the iterator is therefore used without a check for the end.
            auto rule = std::find_if(rules.begin(), rules.end(),
                                     [&](const ActiveRule& r) { return r.id == rule_id; });
            actions.insert(actions.end(), rule->actions.begin(), rule->actions.end());
            if (rule->stop_processing)
                break;
        }
        // The step runs elsewhere while this coroutine is suspended, so the closure owns the
        // action list instead of referring to it.
        auto run_actions = [account_id, message_id,
                            actions = std::move(actions)](store::Database& db) {
            return apply_rule_actions(db, account_id, message_id, actions);
        };
        auto queued = co_await run_db_step(core, std::move(run_actions));
        if (!queued)
            co_return std::unexpected(queued.error());
        // Added only after the step succeeded. A failure returns the error in place of the report,
        // so the counts gathered so far are not handed back.
        report.queued_server_ops += *queued;
    }
    co_return report;
}

} // namespace orvan::api
