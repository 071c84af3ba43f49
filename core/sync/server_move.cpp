/*
 * Moves or copies one message on an IMAP server and finds out which UID it has in the target
 * folder. A transfer tries UID MOVE where it is announced, falls back to copying and removing the
 * original, and creates a missing target folder once before a second try. Server replies are
 * sorted into cases by their wording, and those cases steer the retries. The remembered mailbox
 * name is passed through the steps so that a SELECT is sent only when needed. The entry points at
 * the end open their own session, and search by Message-ID when a UID is stale or the server
 * reports no new one.
 */
#include "sync/server_move.hpp"

#include "common/text.hpp"
#include "protocol/imap_commands.hpp"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <utility>
#include <vector>

namespace orvan::sync {

using protocol::ImapSession;
using protocol::ProtocolError;

namespace {

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

void log_line(const std::string& text) {
    std::fprintf(stderr, "Orvan: %s\n", text.c_str());
}

} // namespace

// User and secret are not part of this configuration; connect_and_log_in takes them from the
// settings when it logs in.
protocol::ImapConfig imap_config_of(const ImapAccountConfig& settings) {
    protocol::ImapConfig config;
    config.host = settings.host;
    config.port = settings.port;
    config.security = settings.security;
    config.proxy = settings.proxy;
    return config;
}

// On success the session is connected and logged in. A refused login disconnects it before the
// error is returned, so the caller has no half-open session to close.
asio::awaitable<std::expected<void, ProtocolError>>
connect_and_log_in(ImapSession& session, const ImapAccountConfig& settings) {
    auto connected = co_await session.connect();
    if (!connected)
        co_return std::unexpected(std::move(connected).error());
    std::expected<protocol::ImapCapabilities, ProtocolError> logged_in;
    if (settings.oauth)
        logged_in = co_await session.authenticate_xoauth2(settings.user, settings.secret.text());
    else
        logged_in = co_await session.login(settings.user, settings.secret.text());
    if (!logged_in) {
        session.disconnect();
        co_return std::unexpected(std::move(logged_in).error());
    }
    co_return std::expected<void, ProtocolError>{};
}

// Explicit wording is looked for first, then a bare "exist" without a negation. "Mailbox exists"
// counts, while "Mailbox does not exist" and "[NONEXISTENT]" also hold "exist" and are turned away
// by the exclusions. A new negated wording has to be added to that list, or a missing folder would
// pass for an existing one.
bool says_already_exists(std::string_view display_text) {
    std::string text = ascii_lower(display_text);
    if (contains(text, "alreadyexists") || contains(text, "already exists"))
        return true;
    return contains(text, "exist") && !contains(text, "nonexist") && !contains(text, "not exist") &&
           !contains(text, "doesn't exist") && !contains(text, "does not exist") &&
           !contains(text, "no such");
}

// "not exist" also covers "does not exist", but the contraction "doesn't exist" does not contain
// it and needs its own test.
bool says_target_missing(std::string_view display_text) {
    std::string text = ascii_lower(display_text);
    // Dovecot answers a COPY into a missing folder with
    // "NO [TRYCREATE] Mailbox doesn't exist".
    return contains(text, "nonexist") || contains(text, "not exist") ||
           contains(text, "trycreate") || contains(text, "doesn't exist");
}

// The error kind settles it where it is NotFound; otherwise the text is searched for phrases that
// servers use for a vanished message. Some of these also satisfy says_target_missing, so callers
// that need to tell the two apart must ask this one first.
bool says_message_missing(const ProtocolError& error) {
    if (error.kind == protocol::ProtocolErrorKind::NotFound)
        return true;
    std::string text = ascii_lower(error.text());
    return contains(text, "mails not exist") || contains(text, "already deleted or filtered") ||
           contains(text, "maybe already deleted");
}

// Compares whole words without regard to case: "move" in the list answers for "MOVE", but a longer
// word that merely contains it does not.
bool has_capability(const ImapSession& session, std::string_view word) {
    const std::string wanted = ascii_lower(word);
    for (const std::string& cap : session.capabilities())
        if (ascii_lower(cap) == wanted)
            return true;
    return false;
}

asio::awaitable<std::expected<void, ProtocolError>>
select_remembered(ImapSession& session, std::optional<std::string>& remembered,
                  const std::string& mailbox) {
    // Both the caller's note and the session's own state must name the mailbox. Resetting the note
    // is therefore enough to force a new SELECT the next time.
    if (remembered == mailbox && session.selected() == mailbox)
        co_return std::expected<void, ProtocolError>{};
    auto selected = co_await session.select_mailbox(mailbox);
    if (!selected) {
        // A refused SELECT leaves the server with no mailbox selected.
        remembered.reset();
        co_return std::unexpected(std::move(selected).error());
    }
    remembered = mailbox;
    co_return std::expected<void, ProtocolError>{};
}

namespace {

// Takes the original out of the source after a copy, touching no other
// message there.
asio::awaitable<void> remove_original(ImapSession& session, std::optional<std::string>& remembered,
                                      const std::string& source, std::uint32_t uid) {
    // Failures here are only logged and never returned: the copy already stands in the target, and
    // reporting an error could make a caller transfer the message a second time.
    const std::string uid_text = std::to_string(uid);
    auto stored = co_await session.store_flags(source, uid_text, "+FLAGS.SILENT (\\Deleted)");
    if (!stored) {
        log_line("MOVE 后源夹 \\Deleted 标记失败（转移已生效，忽略）: " + stored.error().text());
        co_return;
    }
    if (!has_capability(session, "UIDPLUS")) {
        // EXPUNGE and CLOSE would also take every other message marked
        // \Deleted in the folder, which the user may still want back.
        log_line("服务器不支持 MOVE 与 UIDPLUS：源 " + source + " 的 UID " + uid_text +
                 " 已复制并标记 \\Deleted，未执行 EXPUNGE（不清除同夹其它已删除邮件）");
        co_return;
    }
    // UID EXPUNGE removes only messages that are in the given set and carry \Deleted, which is why
    // the flag has to be stored first.
    auto expunged = co_await session.run_command("UID EXPUNGE " + uid_text);
    if (!expunged || !expunged->ok) {
        log_line("MOVE 后源夹 UID EXPUNGE 失败（转移已生效，忽略）: " +
                 (expunged ? expunged->text : expunged.error().text()));
        // A NO still leaves the selection usable. Only when no answer came at all is the note
        // dropped, so that the next step selects afresh.
        if (!expunged)
            remembered.reset();
    }
}

// UID MOVE of one message: the server's answer, whether it moved it or not.
asio::awaitable<std::expected<protocol::ImapResponse, ProtocolError>>
uid_move(ImapSession& session, const std::string& source, const std::string& target,
         std::uint32_t uid) {
    // The UID in UID MOVE is read against the selected mailbox; with another folder selected, the
    // same number would name a different message.
    auto selected = session.require_selected(source);
    if (!selected)
        co_return std::unexpected(std::move(selected).error());
    auto argument = protocol::imap_mailbox_argument(target);
    if (!argument)
        co_return std::unexpected(std::move(argument).error());
    co_return co_await session.run_command("UID MOVE " + std::to_string(uid) + " " + *argument);
}

} // namespace

// A success may carry no value: the message was then transferred, but its new UID is unknown and
// the caller has to find it another way. The source is selected first, since both ways of
// transferring name the message by its UID there.
asio::awaitable<std::expected<CopyUid, ProtocolError>>
transfer_message(ImapSession& session, std::optional<std::string>& remembered,
                 const std::string& source, const std::string& target, std::uint32_t uid,
                 bool is_move) {
    auto selected = co_await select_remembered(session, remembered, source);
    if (!selected)
        co_return std::unexpected(std::move(selected).error());
    bool moved = false;
    std::expected<CopyUid, ProtocolError> sent{};
    if (is_move && has_capability(session, "MOVE")) {
        auto answer = co_await uid_move(session, source, target, uid);
        if (answer && answer->ok) {
            moved = true;
            sent = protocol::parse_copyuid(answer->lines);
        } else if (!answer && !session.connected()) {
            // With the connection gone, the fallback could not be sent, and it is not known
            // whether the server had already carried out the move.
            co_return std::unexpected(std::move(answer).error());
        } else {
            // A refusal (a NO, or a BAD from a server that names MOVE and
            // does not know it, as a proxy in front of a store without it
            // does) leaves the connection up. Unless it says the target is
            // missing, which the caller mends and tries again, a copy and the
            // removal of the original do the same.
            const std::string said = answer ? answer->text : answer.error().text();
            if (says_target_missing(said))
                co_return std::unexpected(ProtocolError::protocol("UID MOVE 被拒: " + said));
            log_line("服务器宣称支持 MOVE 却拒绝 UID MOVE，改用 COPY: " + said);
        }
    }
    if (!moved)
        sent = co_await session.uid_copy(source, uid, target);
    if (!sent)
        co_return std::unexpected(std::move(sent).error());
    CopyUid copied = *sent;
    // With UIDPLUS, a success without COPYUID is taken to mean that the UID matched no message,
    // and becomes a not_found error. This test stands before the removal of the original, so
    // nothing is marked deleted after a copy that reported no result.
    const bool uidplus = has_capability(session, "UIDPLUS");
    // The COPYUID code belongs to UIDPLUS: a server that does not announce it
    // promises nothing about what the code says.
    if (!uidplus)
        copied.reset();
    else if (!copied)
        co_return std::unexpected(ProtocolError::not_found("源邮件 UID " + std::to_string(uid) +
                                                           " 不在 " + source +
                                                           " 中（服务器未复制任何邮件）"));
    // A successful UID MOVE takes the message out of the source itself; only the copy fallback
    // leaves an original behind.
    if (is_move && !moved)
        co_await remove_original(session, remembered, source, uid);
    co_return copied;
}

// Makes at most two transfer attempts with one CREATE between them. The stage in a failure tells
// the caller which step gave up: the first transfer, the creation or the second transfer.
asio::awaitable<std::expected<TransferDone, TransferFailure>>
transfer_creating_target(ImapSession& session, std::optional<std::string>& remembered,
                         const std::string& source, const std::string& target, std::uint32_t uid,
                         bool is_move, std::string_view log_label) {
    using Stage = TransferFailure::Stage;
    auto sent = co_await transfer_message(session, remembered, source, target, uid, is_move);
    if (sent)
        co_return TransferDone{*sent, false};
    // The missing message is tested first because the wordings overlap: "mails not exist" also
    // contains "not exist" and would otherwise lead to creating a folder for a message that is
    // gone.
    if (says_message_missing(sent.error()) || !says_target_missing(sent.error().text()))
        co_return std::unexpected(TransferFailure{Stage::Transfer, std::move(sent).error()});
    // The folder stands in the store, so the user takes it to exist: the
    // server gets it back, once.
    auto created = co_await session.create_mailbox(target);
    // A CREATE refused because the folder exists is as good as a success here, for instance when
    // another client made it in the meantime. Any other refusal ends the attempt.
    if (!created && !says_already_exists(created.error().text()))
        co_return std::unexpected(TransferFailure{Stage::Create, std::move(created).error()});
    if (!created)
        log_line(std::string(log_label) +
                 " 目标夹 CREATE 提示已存在（幂等重试 COPY）: " + created.error().text());
    // A second refusal is final even if it names the target as missing again, so this cannot loop.
    auto again = co_await transfer_message(session, remembered, source, target, uid, is_move);
    if (!again)
        co_return std::unexpected(TransferFailure{Stage::Retry, std::move(again).error()});
    // The flag is true only when the CREATE above succeeded, not when the folder turned out to
    // exist already.
    co_return TransferDone{*again, created.has_value()};
}

// Returns the UIDVALIDITY and UID of the newest fitting message, or nothing. Refused commands, an
// unusable Message-ID and a search without hits all end as nothing, so the caller cannot tell them
// apart.
asio::awaitable<CopyUid>
find_by_message_id(ImapSession& session, std::optional<std::string>& remembered,
                   const std::string& mailbox, const std::string& message_id,
                   std::uint32_t floor_validity, std::uint32_t floor, const UidTaken& taken) {
    if (message_id.empty())
        co_return std::nullopt;
    auto quoted = protocol::quote_imap_string(message_id);
    if (!quoted)
        co_return std::nullopt;
    // A fresh SELECT: its UIDVALIDITY is the one the found UID belongs to.
    auto selected = co_await session.select_mailbox(mailbox);
    if (!selected) {
        remembered.reset();
        co_return std::nullopt;
    }
    remembered = mailbox;
    const std::uint32_t validity = selected->uidvalidity;
    // Without a UIDVALIDITY the UID could not be tied to any state of the mailbox, so none is
    // reported.
    if (validity == 0)
        co_return std::nullopt;
    std::uint32_t seen = 0;
    // The floor holds only under the same UIDVALIDITY, since UIDs from different ones cannot be
    // compared. A floor of 120 makes the search start at 121; otherwise it starts at 1. The
    // highest possible value is left out because adding 1 to it would wrap to 0.
    if (floor_validity == validity && floor < std::numeric_limits<std::uint32_t>::max())
        seen = floor;
    auto uids = co_await session.uid_search(mailbox, "UID " + std::to_string(seen + 1) +
                                                         ":* HEADER Message-ID " + *quoted);
    if (!uids)
        co_return std::nullopt;
    // Highest first, so that the most recently added copy wins and the loop can stop at the first
    // UID that is not above the floor.
    std::sort(uids->begin(), uids->end(), std::greater<>());
    std::optional<std::uint32_t> candidate;
    for (std::uint32_t uid : *uids) {
        // "n:*" also names the highest UID when it lies below n.
        if (uid <= seen)
            break;
        // A UID the caller reports as taken is passed over: with hits 130 and 125 and 130 taken,
        // 125 is chosen. Without a callback the highest hit is used.
        if (!taken || !taken(validity, uid)) {
            candidate = uid;
            break;
        }
    }
    if (!candidate)
        co_return std::nullopt;
    // A HEADER search matches substrings, so the envelope is fetched and its Message-ID compared
    // in full. Only the chosen candidate is checked; if it differs, no lower hit is tried.
    auto items = co_await session.fetch_headers(mailbox, *candidate, *candidate);
    if (!items)
        co_return std::nullopt;
    for (const protocol::FetchItem& item : *items)
        if (item.uid == candidate && item.envelope && item.envelope->message_id == message_id)
            co_return std::pair{validity, *candidate};
    co_return std::nullopt;
}

namespace {

// Message-IDs are stored as the envelope gives them, in angle brackets; a
// bare one is put in brackets, as the header holds it.
std::string header_message_id(const std::string& stored) {
    // "a@b" becomes "<a@b>". An empty id stays empty, which makes find_by_message_id give up
    // before it sends anything.
    if (stored.empty() || stored.front() == '<')
        return stored;
    return "<" + stored + ">";
}

// Runs one transfer over a session of its own. A message found to be gone from the source is not
// an error but a result with source_gone set, while other failures of the first attempt are
// returned as errors. The parameters are taken by value so that they live in the coroutine frame
// across every suspension.
asio::awaitable<std::expected<RemoteTransferOutcome, ProtocolError>>
remote_transfer(ImapAccountConfig settings, std::string source, std::string target,
                std::uint32_t uid, std::string message_id, TargetKnowledge target_known,
                bool is_move) {
    const std::string label = is_move ? "MOVE" : "COPY";
    ImapSession session(imap_config_of(settings));
    if (auto opened = co_await connect_and_log_in(session, settings); !opened)
        co_return std::unexpected(std::move(opened).error());
    // The list before login rarely names MOVE or UIDPLUS.
    (void)co_await session.refresh_capabilities();
    std::optional<std::string> remembered;
    // Selecting the source up front separates an unreachable source folder from a refused
    // transfer: it is returned as a plain error before anything is sent for the message.
    if (auto selected = co_await select_remembered(session, remembered, source); !selected) {
        session.disconnect();
        co_return std::unexpected(std::move(selected).error());
    }

    RemoteTransferOutcome outcome;
    CopyUid copied;
    auto done =
        co_await transfer_creating_target(session, remembered, source, target, uid, is_move, label);
    if (done) {
        copied = done->copied;
        outcome.created_target = done->created_target;
    } else if (done.error().stage == TransferFailure::Stage::Transfer &&
               says_message_missing(done.error().error)) {
        // The stored UID may be stale while the message is still there under
        // another: its Message-ID says.
        const std::string first_error = done.error().error.text();
        // Zeros for the floor and no callback mean that the whole source folder is searched. A
        // retry follows only if the hit has a UID other than the one already refused.
        auto found = co_await find_by_message_id(session, remembered, source,
                                                 header_message_id(message_id), 0, 0, {});
        if (found && found->second != uid) {
            log_line(label + " 源 UID " + std::to_string(uid) +
                     " 不存在，Message-ID 复核命中 uid " + std::to_string(found->second) +
                     "，重试一次: " + first_error);
            auto again = co_await transfer_creating_target(session, remembered, source, target,
                                                           found->second, is_move, label);
            if (again) {
                copied = again->copied;
                outcome.created_target = again->created_target;
            } else {
                log_line(label + " 真实 uid " + std::to_string(found->second) +
                         " 重试仍被拒，转本地收敛: " + again.error().error.text());
                outcome.source_gone = true;
            }
        } else {
            log_line(label + " 源 UID " + std::to_string(uid) +
                     " 已被服务端清理（复核零命中），本地收敛: " + first_error);
            outcome.source_gone = true;
        }
    } else {
        // The failure is moved out of the result before the logout, and its stage decides the
        // wording: a failed creation is reported with the name of the target folder.
        TransferFailure failure = std::move(done).error();
        co_await session.logout();
        if (failure.stage == TransferFailure::Stage::Create)
            co_return std::unexpected(ProtocolError::protocol(
                "目标文件夹 " + target + " 在服务器上不存在，且创建失败: " + failure.error.text()));
        co_return std::unexpected(std::move(failure.error));
    }

    // When the source was gone, this call put nothing into the target, so there is no new UID to
    // look for.
    if (!outcome.source_gone) {
        // A zero in either half is not a usable identity, so such an answer is treated like a
        // missing one and the search below takes over.
        if (copied && copied->first != 0 && copied->second != 0) {
            outcome.uidvalidity = copied->first;
            outcome.new_uid = copied->second;
        } else {
            // Never UIDNEXT - 1: mail arriving in the target meanwhile would
            // take that place. Only the message's own Message-ID says.
            auto found = co_await find_by_message_id(
                session, remembered, target, header_message_id(message_id),
                target_known.uidvalidity, target_known.last_uid, target_known.taken);
            // Finding nothing does not undo the success: the outcome is still returned, with its
            // UID fields left as they were initialised.
            if (found) {
                outcome.uidvalidity = found->first;
                outcome.new_uid = found->second;
            }
        }
    }
    co_await session.logout();
    co_return outcome;
}

} // namespace

// Tries UID MOVE first if the server announces it, and otherwise copies the message and removes
// the original.
asio::awaitable<std::expected<RemoteTransferOutcome, ProtocolError>>
remote_move_message(ImapAccountConfig settings, std::string source, std::string target,
                    std::uint32_t uid, std::string message_id, TargetKnowledge target_known) {
    co_return co_await remote_transfer(std::move(settings), std::move(source), std::move(target),
                                       uid, std::move(message_id), std::move(target_known), true);
}

// Takes the same path with the move switched off: neither UID MOVE nor the removal of the original
// is reached, so the source message stays.
asio::awaitable<std::expected<RemoteTransferOutcome, ProtocolError>>
remote_copy_message(ImapAccountConfig settings, std::string source, std::string target,
                    std::uint32_t uid, std::string message_id, TargetKnowledge target_known) {
    co_return co_await remote_transfer(std::move(settings), std::move(source), std::move(target),
                                       uid, std::move(message_id), std::move(target_known), false);
}

} // namespace orvan::sync
