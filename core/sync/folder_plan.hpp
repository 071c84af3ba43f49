#pragma once

#include "protocol/imap_commands.hpp"
#include "store/database.hpp"
#include "store/folders.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace orvan::sync {

// Which of the listed folders a run synchronises, in which order and under
// which names, and what the store held of them when the run began.

std::optional<store::SpecialUse> store_special_use(std::optional<protocol::SpecialUse> use);

// The role a listed folder plays. INBOX, in any letter case, is the user's
// primary mailbox by the protocol's own definition, whatever attributes the
// server lists it with (many list none); any other folder takes the role of
// its special-use attribute, if it has one.
std::optional<store::SpecialUse> folder_role(const protocol::ImapMailbox& mailbox);

// The name the user sees: that of the folder's role, else its server name
// decoded.
std::string folder_display_name(const protocol::ImapMailbox& mailbox,
                                std::optional<store::SpecialUse> use);

// Whether the folder's role is the inbox: it is synchronised first.
bool is_inbox(const protocol::ImapMailbox& mailbox);

// A name listed \Noselect (a level of the hierarchy that holds no messages)
// or \NonExistent cannot be selected.
bool is_selectable(const protocol::ImapMailbox& mailbox);

// A listed folder without a role, recorded before the run fetches anything,
// with what the store held of it then.
struct KnownFolder {
    std::int64_t id = 0;
    std::optional<store::FolderRow> stored;
};

struct FolderPlan {
    // The selectable listed folders, in the server's order.
    std::vector<protocol::ImapMailbox> folders;
    // Every name the server listed, selectable or not.
    std::vector<std::string> listed_names;
    // The order in which the folders are synchronised (their indexes).
    std::vector<std::size_t> order;
    // The folders without a role, recorded at the start, by index.
    std::vector<std::optional<KnownFolder>> known;

    // The stored state of the folder whose turn is `position`, when it was
    // read at the start (folders without a role).
    const KnownFolder* known_at(std::size_t position) const;
};

// The plan of a LIST answer. Folders that cannot be selected are left out:
// selecting one would fail, and with it every sync of the account; the
// folders under them are listed by themselves. The inbox comes first, where
// new mail is looked for first; the other folders are then asked while its
// slices are still being stored. Folders of a role come last: each waits
// until everything fetched before it is stored, which after the inbox is
// its last slices and their commit.
FolderPlan plan_folders(std::vector<protocol::ImapMailbox> listed);

// Records the plan's folders without a role and reads what the store holds
// of them in one hold of the database, before anything is fetched: asking
// folder by folder would wait each time for the slice being stored. Only
// the engine changes a folder's sync state, and a folder without a role is
// touched by no other folder's sync, so what is read here still holds at
// the folder's turn. A folder with a role may take over or merge others,
// and is recorded at its turn.
store::StoreResult<void> record_plain_folders(store::Database& db, std::int64_t account_id,
                                              FolderPlan& plan);

} // namespace orvan::sync
