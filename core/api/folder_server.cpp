/*
 * Creates, renames and deletes mailboxes on an account's IMAP server, each call over a session of
 * its own. Create and rename receive names already built with the caller's separator, so they
 * compare it with the server's first; on a mismatch they change nothing and answer the server's
 * separator, with which the names can be built again. Deletion takes the separator from the server
 * and removes subfolders before their parent. The name helpers at the end work on text alone,
 * without a connection.
 */
#include "api/folder_server.hpp"

#include "common/mailbox_name.hpp"
#include "protocol/imap_parser.hpp"
#include "protocol/imap_session.hpp"

#include <algorithm>
#include <cctype>
#include <iostream>
#include <utility>

namespace orvan::api {

namespace {

using protocol::ImapSession;

// The empty second member marks a real error; a separator mismatch is the opposite case, with no
// text and the server's separator set.
FolderTaskFailure failure(const protocol::ProtocolError& error) {
    return FolderTaskFailure{protocol::format_protocol_error(error), std::nullopt};
}

// The separator the server announces for its root ("LIST "" """); the
// default when it names none (a flat server) or the query fails.
asio::awaitable<char> query_separator(ImapSession& session) {
    auto response = co_await session.run_command("LIST \"\" \"\"");
    if (!response || !response->ok)
        co_return kDefaultFolderSeparator;
    for (const Bytes& line : response->lines) {
        protocol::ResponseLine sorted = protocol::parse_tagged_status(line);
        if (sorted.kind != protocol::ResponseLine::Kind::Untagged)
            continue;
        // A reply such as `* LIST (\Noselect) "/" ""` gives the atom LIST, the flag list, the
        // separator and the name, so the separator is at index 2 and fewer than three values
        // cannot hold one.
        auto values = protocol::parse_imap_values(sorted.untagged);
        if (!values || values->size() < 3 || !(*values)[0].is_atom())
            continue;
        std::string word = (*values)[0].text;
        std::transform(word.begin(), word.end(), word.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (word != "list")
            continue;
        auto text = (*values)[2].text_value();
        // The first LIST line decides: when its separator is not a single character, the default
        // is answered without looking at later lines.
        if (text && text->size() == 1)
            co_return (*text)[0];
        co_return kDefaultFolderSeparator;
    }
    co_return kDefaultFolderSeparator;
}

// Connects and signs in with LOGIN; answers the server's separator.
asio::awaitable<std::expected<char, FolderTaskFailure>>
open_session(ImapSession& session, const sync::ImapAccountConfig& settings) {
    auto connected = co_await session.connect();
    if (!connected)
        co_return std::unexpected(failure(connected.error()));
    auto logged_in = co_await session.login(settings.user, settings.secret.text());
    if (!logged_in) {
        session.disconnect();
        co_return std::unexpected(failure(logged_in.error()));
    }
    // A failed separator query does not fail the opening, since it yields the default; only
    // connecting and signing in can.
    co_return co_await query_separator(session);
}

// Opens the session; when the server's separator is not `separator` it
// logs out at once and answers the server's one.
asio::awaitable<FolderTaskResult>
open_with_separator(ImapSession& session, const sync::ImapAccountConfig& settings, char separator) {
    auto opened = co_await open_session(session, settings);
    if (!opened)
        co_return std::unexpected(std::move(opened).error());
    // This must come before any mailbox command, because the caller's name is split into levels by
    // `separator`. With '/' passed and '.' announced, the session ends here and the failure
    // carries '.' with an empty text.
    if (*opened != separator) {
        co_await session.logout();
        co_return std::unexpected(FolderTaskFailure{{}, *opened});
    }
    co_return FolderTaskResult{};
}

// After the mailbox command: LOGOUT when it succeeded, the session dropped
// with the failure otherwise.
asio::awaitable<FolderTaskResult> finish(ImapSession& session,
                                         const std::expected<void, protocol::ProtocolError>& done) {
    if (!done) {
        session.disconnect();
        co_return std::unexpected(failure(done.error()));
    }
    // The outcome of LOGOUT is ignored: the mailbox command has already succeeded, and a failed
    // goodbye must not report it as undone.
    co_await session.logout();
    co_return FolderTaskResult{};
}

// User and secret are not part of this config; open_session passes them to login itself.
protocol::ImapConfig session_config(const sync::ImapAccountConfig& settings) {
    protocol::ImapConfig config;
    config.host = settings.host;
    config.port = settings.port;
    config.security = settings.security;
    config.proxy = settings.proxy;
    return config;
}

std::size_t depth(std::string_view name, char separator) {
    return static_cast<std::size_t>(std::count(name.begin(), name.end(), separator));
}

} // namespace

// The arguments are taken by value so that they live in the coroutine frame: the helpers hold
// `settings` by reference across their suspensions.
asio::awaitable<FolderTaskResult> remote_create_folder(sync::ImapAccountConfig settings,
                                                       std::string remote_name, char separator) {
    ImapSession session(session_config(settings));
    auto opened = co_await open_with_separator(session, settings, separator);
    if (!opened)
        co_return opened;
    auto created = co_await session.create_mailbox(std::move(remote_name));
    co_return co_await finish(session, created);
}

asio::awaitable<FolderTaskResult> remote_rename_folder(sync::ImapAccountConfig settings,
                                                       std::string old_name, std::string new_name,
                                                       char separator) {
    ImapSession session(session_config(settings));
    auto opened = co_await open_with_separator(session, settings, separator);
    if (!opened)
        co_return opened;
    auto renamed = co_await session.rename_mailbox(std::move(old_name), std::move(new_name));
    co_return co_await finish(session, renamed);
}

// The first name must be the folder being deleted; it is kept out of the sort and put last. With
// '/', {"A", "A/B", "A/B/C", "A/D"} becomes {"A/B/C", "A/B", "A/D", "A"}: depth 2 goes before
// depth 1, and names of equal depth keep their order.
std::vector<std::string> folder_delete_order(std::vector<std::string> names, char separator) {
    if (names.empty())
        return names;
    std::string own = std::move(names.front());
    names.erase(names.begin());
    std::stable_sort(names.begin(), names.end(), [separator](const auto& a, const auto& b) {
        return depth(a, separator) > depth(b, separator);
    });
    names.push_back(std::move(own));
    return names;
}

asio::awaitable<FolderTaskResult> remote_delete_folders(sync::ImapAccountConfig settings,
                                                        std::vector<std::string> names) {
    // Answered as success without connecting; it also guarantees that order.back() below has an
    // element.
    if (names.empty())
        co_return FolderTaskResult{};
    ImapSession session(session_config(settings));
    auto opened = co_await open_session(session, settings);
    if (!opened)
        co_return std::unexpected(std::move(opened).error());
    auto order = folder_delete_order(std::move(names), *opened);
    // Covers every name but the last. A subfolder the server refuses to delete is logged and
    // passed over, so the result rests on the folder's own deletion.
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
        auto deleted = co_await session.delete_mailbox(order[i]);
        if (!deleted)
            std::cerr << "Orvan: 子夹远端删除失败（继续本地级联）: " << order[i] << " "
                      << protocol::format_protocol_error(deleted.error()) << "\n";
    }
    auto deleted = co_await session.delete_mailbox(order.back());
    co_return co_await finish(session, deleted);
}

// Only the new leaf is encoded; `parent_remote` is used as it stands and so must already be in the
// server's form. Parent "Work", name "2024" and '/' give "Work/2024".
std::string remote_folder_name(const std::optional<std::string>& parent_remote,
                               std::string_view display_name, char separator) {
    std::string leaf = encode_mailbox_name(display_name);
    if (!parent_remote)
        return leaf;
    return *parent_remote + separator + leaf;
}

std::string renamed_remote_name(std::string_view old_remote, std::string_view display_name,
                                char separator) {
    auto last = old_remote.rfind(separator);
    if (last == std::string_view::npos)
        return encode_mailbox_name(display_name);
    // Everything up to and including the last separator is kept, so a rename never moves the
    // folder: "Work/Old" renamed to "New" has its '/' at 4, keeps the 5 characters "Work/" and
    // gives "Work/New".
    return std::string(old_remote.substr(0, last + 1)) + encode_mailbox_name(display_name);
}

std::string decode_folder_display_name(std::string_view text) {
    // Text that is not modified UTF-7 is returned unchanged, so a name that is already readable is
    // not run through the decoder.
    if (is_modified_utf7(text))
        return decode_mailbox_name(text);
    return std::string(text);
}

ApiError map_folder_delete_error(ApiError error) {
    // The case is recognised by the words in the error's text, matched with exact capitals; an
    // error worded otherwise passes through unchanged.
    if (error.is_store() && error.detail().find("FOREIGN KEY") != std::string::npos)
        return ApiError::config("删除文件夹失败：存在未清理的关联数据（级联清理后仍失败，请反馈）");
    return error;
}

} // namespace orvan::api
