/*
 * Turns a server's folder listing into the plan of a run and fills in what the store already
 * holds. A folder's role, taken from its name or its special-use attribute, decides both its place
 * in the order and the name shown for it. plan_folders comes first; record_plain_folders then
 * needs its folder list and fills the known entries that known_at reads. Both lists are indexed by
 * the server's order, while the order list maps a turn to such an index.
 */
#include "sync/folder_plan.hpp"

#include "common/mailbox_name.hpp"
#include "common/text.hpp"
#include "store/folder_sync.hpp"

#include <algorithm>
#include <numeric>

namespace orvan::sync {

std::optional<store::SpecialUse> store_special_use(std::optional<protocol::SpecialUse> use) {
    if (!use)
        return std::nullopt;
    switch (*use) {
    case protocol::SpecialUse::Inbox:
        return store::SpecialUse::Inbox;
    case protocol::SpecialUse::Sent:
        return store::SpecialUse::Sent;
    case protocol::SpecialUse::Drafts:
        return store::SpecialUse::Drafts;
    case protocol::SpecialUse::Trash:
        return store::SpecialUse::Trash;
    case protocol::SpecialUse::Junk:
        return store::SpecialUse::Junk;
    case protocol::SpecialUse::Archive:
        return store::SpecialUse::Archive;
    }
    // A value that matches no case counts as no role, so the folder is handled as a plain one.
    return std::nullopt;
}

std::optional<store::SpecialUse> folder_role(const protocol::ImapMailbox& mailbox) {
    if (ascii_iequals(mailbox.name, "INBOX"))
        return store::SpecialUse::Inbox;
    return store_special_use(mailbox.special_use);
}

std::string folder_display_name(const protocol::ImapMailbox& mailbox,
                                std::optional<store::SpecialUse> use) {
    if (!use)
        return decode_mailbox_name(mailbox.name);
    // The name depends on the role alone, so two folders with the same role get the same one.
    switch (*use) {
    case store::SpecialUse::Inbox:
        return "收件箱";
    case store::SpecialUse::Sent:
        return "已发送";
    case store::SpecialUse::Drafts:
        return "草稿箱";
    case store::SpecialUse::Trash:
        return "已删除";
    case store::SpecialUse::Junk:
        return "垃圾邮件";
    case store::SpecialUse::Archive:
        return "归档";
    }
    return decode_mailbox_name(mailbox.name);
}

bool is_inbox(const protocol::ImapMailbox& mailbox) {
    // Also true of a folder with another name whose attribute gives it the inbox role, so several
    // folders can qualify.
    return folder_role(mailbox) == store::SpecialUse::Inbox;
}

bool is_selectable(const protocol::ImapMailbox& mailbox) {
    for (const std::string& attribute : mailbox.attributes) {
        std::string folded = attribute;
        // Folds ASCII letters only, so the comparison below ignores case without depending on the
        // locale.
        for (char& c : folded)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        if (folded == "\\noselect" || folded == "\\nonexistent")
            return false;
    }
    return true;
}

const KnownFolder* FolderPlan::known_at(std::size_t position) const {
    if (position >= order.size())
        return nullptr;
    const std::size_t index = order[position];
    // Null before record_plain_folders has succeeded, when the list is still empty, and for a
    // folder with a role, whose entry stays unset. The pointer refers into the plan and lasts only
    // as long as its known list is left alone.
    return index < known.size() && known[index] ? &*known[index] : nullptr;
}

FolderPlan plan_folders(std::vector<protocol::ImapMailbox> listed) {
    FolderPlan plan;
    // Must run before the erase below, which drops the names that cannot be selected.
    for (const protocol::ImapMailbox& mailbox : listed)
        plan.listed_names.push_back(mailbox.name);
    std::erase_if(listed,
                  [](const protocol::ImapMailbox& mailbox) { return !is_selectable(mailbox); });
    plan.folders = std::move(listed);
    const std::vector<protocol::ImapMailbox>& folders = plan.folders;
    plan.order.resize(folders.size());
    std::iota(plan.order.begin(), plan.order.end(), std::size_t{0});
    auto rest = std::stable_partition(plan.order.begin(), plan.order.end(),
                                      [&](std::size_t i) { return is_inbox(folders[i]); });
    // Stable, so the server's order survives within each group. Sent, Work, INBOX, Drafts, with
    // roles on all but Work, start as 0 1 2 3, become 2 0 1 3 above and 2 1 0 3 here.
    std::stable_partition(rest, plan.order.end(),
                          [&](std::size_t i) { return !folder_role(folders[i]); });
    return plan;
}

store::StoreResult<void> record_plain_folders(store::Database& db, std::int64_t account_id,
                                              FolderPlan& plan) {
    const std::vector<protocol::ImapMailbox>& folders = plan.folders;
    std::vector<std::optional<KnownFolder>> known(folders.size());
    for (std::size_t i = 0; i < folders.size(); ++i) {
        if (folder_role(folders[i]))
            continue;
        // Passes the index in the server's list, not the folder's turn in the run.
        auto id = store::upsert_folder_from_list(db, account_id, folders[i].name,
                                                 folder_display_name(folders[i], std::nullopt),
                                                 std::nullopt, static_cast<std::int64_t>(i));
        if (!id)
            return std::unexpected(std::move(id).error());
        auto stored = store::get_folder(db, *id);
        if (!stored)
            return std::unexpected(std::move(stored).error());
        known[i] = KnownFolder{*id, std::move(*stored)};
    }
    // Assigned only once every folder has succeeded: an error return leaves the plan's list as it
    // was.
    plan.known = std::move(known);
    return {};
}

} // namespace orvan::sync
