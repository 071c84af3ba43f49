#pragma once

// Moving and copying one message on the IMAP server: the steps the replay of
// queued moves and copies, the move and copy commands and the rules share.
// None of it touches the store; callers decide what the local rows become
// from what these report.

#include "protocol/error.hpp"
#include "protocol/imap_session.hpp"
#include "sync/account_settings.hpp"

#include <asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace orvan::sync {

// (UIDVALIDITY, UID) of a message in a mailbox, when the server said.
using CopyUid = std::optional<std::pair<std::uint32_t, std::uint32_t>>;

// The connection part of the account's settings.
protocol::ImapConfig imap_config_of(const ImapAccountConfig& settings);

// Connects and signs in as the settings say (LOGIN, or XOAUTH2 for an OAuth
// account); a failure drops the connection.
asio::awaitable<std::expected<void, protocol::ProtocolError>>
connect_and_log_in(protocol::ImapSession& session, const ImapAccountConfig& settings);

// Whether a refusal's display text says that the folder already exists.
bool says_already_exists(std::string_view display_text);
// Whether a COPY or MOVE refusal says that the target folder is missing
// ("[TRYCREATE]" among others).
bool says_target_missing(std::string_view display_text);
// Whether a failed COPY or MOVE says that the source message is gone.
bool says_message_missing(const protocol::ProtocolError& error);

// ASCII letter case ignored.
bool has_capability(const protocol::ImapSession& session, std::string_view word);

// Selects `mailbox` unless `remembered` says it is the selected one already;
// a refusal forgets the selection.
asio::awaitable<std::expected<void, protocol::ProtocolError>>
select_remembered(protocol::ImapSession& session, std::optional<std::string>& remembered,
                  const std::string& mailbox);

// One try at copying (or moving) the message `uid` of `source` into `target`.
// A move never touches another message of the source: UID MOVE when the
// server offers MOVE, else UID COPY, then \Deleted and UID EXPUNGE of that
// UID alone (UIDPLUS). A server with neither gets no EXPUNGE and no CLOSE,
// both of which would also remove every other message marked \Deleted
// there: the original stays marked \Deleted, and a log line says so. Once
// the copy is made, a failure to remove the original is only logged. The
// answer is the COPYUID code, trusted only from a server offering UIDPLUS.
// Such a server names every copy it makes: an OK without the code copied
// nothing (a UID the mailbox no longer holds), which is the NotFound error.
asio::awaitable<std::expected<CopyUid, protocol::ProtocolError>>
transfer_message(protocol::ImapSession& session, std::optional<std::string>& remembered,
                 const std::string& source, const std::string& target, std::uint32_t uid,
                 bool is_move);

struct TransferFailure {
    enum class Stage {
        Transfer, // the first try was refused; the target was not missing
        Create,   // the target was missing and could not be created
        Retry,    // the target was created (or existed) and the second try failed
    };
    Stage stage = Stage::Transfer;
    protocol::ProtocolError error;
};

struct TransferDone {
    CopyUid copied;
    // The target was missing and is now created.
    bool created_target = false;
};

// transfer_message; when the server says the target is missing, the target
// is created and the transfer tried once more.
asio::awaitable<std::expected<TransferDone, TransferFailure>>
transfer_creating_target(protocol::ImapSession& session, std::optional<std::string>& remembered,
                         const std::string& source, const std::string& target, std::uint32_t uid,
                         bool is_move, std::string_view log_label);

// Whether a row of the store already holds that (UIDVALIDITY, UID) of the
// mailbox searched; such a UID is another message's.
using UidTaken = std::function<bool(std::uint32_t uidvalidity, std::uint32_t uid)>;

// Where `mailbox` keeps the message with this Message-ID: the newest UID
// above `floor` (applied only while the mailbox's UIDVALIDITY is
// `floor_validity`) that `taken` does not reject, confirmed by its envelope,
// since the search matches a part of the header. Selects the mailbox. None
// when the server cannot say for sure.
asio::awaitable<CopyUid>
find_by_message_id(protocol::ImapSession& session, std::optional<std::string>& remembered,
                   const std::string& mailbox, const std::string& message_id,
                   std::uint32_t floor_validity, std::uint32_t floor, const UidTaken& taken);

// What the caller knows of the target folder, to find the copy there by its
// Message-ID when the server gives no COPYUID.
struct TargetKnowledge {
    std::uint32_t uidvalidity = 0;
    // The highest UID a synchronisation of the target has seen.
    std::uint32_t last_uid = 0;
    UidTaken taken;
};

struct RemoteTransferOutcome {
    // The message's place in the target; 0 and 0 when the server did not
    // reveal it and it could not be found by its Message-ID.
    std::uint32_t uidvalidity = 0;
    std::uint32_t new_uid = 0;
    // The server said the source message no longer exists (and no message
    // with its Message-ID is left in the source).
    bool source_gone = false;
    // The target was missing on the server and was created.
    bool created_target = false;
};

// The server half of moving one message: its own session (LOGIN, or
// XOAUTH2 for an OAuth account), the source selected, the transfer with the
// target created when the server says it is missing, and the new UID from
// COPYUID or else a Message-ID search in the target. A source message the
// server calls missing is looked for by its Message-ID in the source and
// that UID moved instead; when there is none, `source_gone` is set. Every
// other failure is the error; after the copy is made, failures are only
// logged.
asio::awaitable<std::expected<RemoteTransferOutcome, protocol::ProtocolError>>
remote_move_message(ImapAccountConfig settings, std::string source, std::string target,
                    std::uint32_t uid, std::string message_id, TargetKnowledge target_known);

// The same for a copy; the source message stays where it is.
asio::awaitable<std::expected<RemoteTransferOutcome, protocol::ProtocolError>>
remote_copy_message(ImapAccountConfig settings, std::string source, std::string target,
                    std::uint32_t uid, std::string message_id, TargetKnowledge target_known);

} // namespace orvan::sync
