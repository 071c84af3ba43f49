#include "sync/full_sync.hpp"

#include "common/channel.hpp"
#include "common/mailbox_name.hpp"
#include "common/text.hpp"
#include "common/time.hpp"
#include "mail/attachments.hpp"
#include "protocol/imap_parser.hpp"
#include "store/accounts.hpp"
#include "store/attachments.hpp"
#include "store/folder_merge.hpp"
#include "store/folder_sync.hpp"
#include "store/folders.hpp"
#include "store/messages.hpp"
#include "store/threading.hpp"
#include "store/tokenize.hpp"
#include "sync/message_record.hpp"
#include "sync/replay.hpp"
#include "sync/server_move.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <cassert>
#include <deque>
#include <exception>
#include <future>
#include <iterator>
#include <limits>
#include <memory>
#include <numeric>
#include <unordered_map>
#include <utility>
#include <vector>

namespace orvan::sync {

namespace {

using protocol::ImapMailbox;
using protocol::ImapSession;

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
    return std::nullopt;
}

std::string display_name(const ImapMailbox& mailbox, std::optional<store::SpecialUse> use) {
    if (!use)
        return decode_mailbox_name(mailbox.name);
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

// INBOX is the inbox whatever its case, with or without the attribute.
bool is_inbox(const ImapMailbox& mailbox) {
    return mailbox.special_use == protocol::SpecialUse::Inbox ||
           ascii_iequals(mailbox.name, "INBOX");
}

// Whether a (non-empty) range of UIDs is one slice, whatever the server
// holds in it.
bool within_one_slice(UidRange range, std::uint32_t slice) {
    return std::uint64_t{range.top} - range.start + 1 <= std::max<std::uint32_t>(slice, 1);
}

// A name listed \Noselect (a level of the hierarchy that holds no
// messages) or \NonExistent cannot be selected.
bool selectable(const ImapMailbox& mailbox) {
    for (const std::string& attribute : mailbox.attributes) {
        std::string folded = attribute;
        for (char& c : folded)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        if (folded == "\\noselect" || folded == "\\nonexistent")
            return false;
    }
    return true;
}

// Runs `fn` on the locked connection and turns a store failure into the
// engine's error.
template <class F>
auto locked(const SyncContext& ctx, F&& fn)
    -> SyncResult<typename std::invoke_result_t<F, store::Database&>::value_type> {
    auto db = lock_db(*ctx.db);
    if (!db)
        return std::unexpected(std::move(db).error());
    auto result = fn(**db);
    if (!result)
        return std::unexpected(SyncError(std::move(result).error()));
    if constexpr (std::is_void_v<typename decltype(result)::value_type>)
        return {};
    else
        return std::move(*result);
}

// One fetched message made ready for the store outside the database lock.
struct Prepared {
    store::NewMessage record;
    std::vector<mail::AttachmentInfo> attachments;
    bool has_body = false;
    // The HTML body still to be written as a blob.
    std::optional<std::string> html;
};

enum class FolderFlow { Next, Cancelled };

// What the engine records of a folder while it fetches it: `last_uid` is
// the mark saved so far in this run.
struct FolderMarks {
    std::int64_t folder_id = 0;
    std::uint32_t uidvalidity = 0;
    std::int64_t modseq = 0;
    std::uint32_t last_uid = 0;
};

// A folder whose slices are being fetched and stored. The store thread
// moves `marks.last_uid` while one of its slices is stored; the engine reads
// it only once that slice is settled.
struct FolderRun {
    std::string name;
    std::size_t index = 0;
    std::size_t total = 0;
    FolderMarks marks;
    std::uint32_t top = 0; // the last UID of the folder's range
    std::uint64_t count = 0;
};

// The flush of a slice's blobs, started once they are written and run beside
// the work on the slices before it and the inserts of the slice's rows; the
// rows are committed only once it is done.
class BlobGate {
public:
    void start(BlobFlusher flush) {
        pending_ = std::async(std::launch::async,
                              [flush = std::move(flush)] { return flush().has_value(); });
    }
    bool started() const { return pending_.valid() || done_.has_value(); }
    // True once the blobs are on disk, or when none waited for a flush.
    bool durable() {
        if (!done_)
            done_ = pending_.valid() ? pending_.get() : true;
        return *done_;
    }

private:
    std::future<bool> pending_;
    std::optional<bool> done_;
};

// A fetched slice on its way into the store.
struct SliceJob {
    std::shared_ptr<FolderRun> folder;
    std::uint32_t last = 0;
    // Fetched but not read yet (`unread`): the items with their texts.
    bool unread = false;
    std::vector<protocol::FetchItem> items;
    std::vector<std::optional<Bytes>> texts;
    std::vector<Prepared> prepared;
    // The slice's last UID when every message of it was prepared, else 0
    // (a cancel cut it short).
    std::uint32_t done_to = 0;
    // The folder's last slice: its state is then saved up to the range's top.
    bool finishes_folder = false;
    // A cancel stopped the preparing before the slice's end.
    bool cut_short = false;
    // Blobs were written for it already and still need a flush.
    bool blobs_written = false;
    BlobGate gate;
};

// What storing a slice came to. A slice stored in a transaction that is
// still open first sends a notice (`parked`), which frees its place in
// flight, and its outcome once the transaction is committed.
struct JobOutcome {
    SyncResult<void> result;
    std::vector<std::int64_t> stored_ids;
    std::uint64_t flags_updated = 0;
    bool cancelled = false;
    bool cut_short = false;
    // Not stored at all: a slice before it ended the run.
    bool skipped = false;
    std::exception_ptr thrown;
    // Only the notice that the slice waits for its commit.
    bool parked = false;
};

// A second session on the account that fetches the next folder or slice
// while the engine fetches one, so that the server works on two at once.
// Only the task fetching with it touches the session, one task at a time, on
// a strand of its own; the engine hears of it through the channels alone.
struct FetchHelper {
    explicit FetchHelper(protocol::ImapConfig config) : session(std::move(config)) {}
    protocol::ImapSession session;
    asio::any_io_executor executor;
    // Whether its login went through, sent once.
    Channel<bool> logged_in;
    // The mailbox it has selected, and that mailbox's UIDVALIDITY.
    std::string selected;
    std::uint32_t uidvalidity = 0;
};

// What the helper is asked to fetch: a folder (by its turn in the run), and
// either a slice of it (the engine then fetches the slice before it) or,
// when `range` is empty, the whole range a folder of one slice has to fetch,
// found from its SELECT answer and the stored state the engine read at the
// start.
struct AheadRequest {
    std::size_t position = 0;
    std::string mailbox;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> range;
    // For a slice: the UIDVALIDITY its UIDs belong to.
    std::uint32_t uidvalidity = 0;
    // For a whole folder: what the store holds of it.
    std::uint32_t stored_uidvalidity = 0;
    std::uint32_t stored_last_uid = 0;
    std::uint32_t first_sync_cap = 0;
    std::uint32_t slice = 0;
    std::uint64_t text_cap = 0;
};

// What the helper fetched. `failed`: the session is no use any more.
struct Ahead {
    std::size_t position = 0;
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    bool failed = false;
    // The folder's SELECT answer, when the helper selected it for this.
    std::optional<protocol::SelectInfo> info;
    // Empty when there was nothing to fetch for it.
    std::optional<std::vector<protocol::FetchItem>> items;
};

// Connects beside the engine's own connection, and logs in only once that
// one has (`go`): wrong credentials are then tried once, not twice.
asio::awaitable<void> log_in_helper(std::shared_ptr<FetchHelper> helper, ImapAccountConfig settings,
                                    std::shared_ptr<Channel<bool>> go) {
    auto connected = co_await helper->session.connect();
    auto first_logged_in = co_await go->receive();
    if (!connected || !first_logged_in || !*first_logged_in) {
        helper->session.disconnect();
        helper->logged_in.send(false);
        co_return;
    }
    std::expected<protocol::ImapCapabilities, protocol::ProtocolError> logged_in;
    if (settings.oauth)
        logged_in =
            co_await helper->session.authenticate_xoauth2(settings.user, settings.secret.text());
    else
        logged_in = co_await helper->session.login(settings.user, settings.secret.text());
    if (!logged_in)
        helper->session.disconnect();
    helper->logged_in.send(logged_in.has_value());
}

asio::awaitable<void> fetch_ahead(std::shared_ptr<FetchHelper> helper,
                                  std::shared_ptr<Channel<Ahead>> out, AheadRequest request) {
    Ahead ahead;
    ahead.position = request.position;
    if (!request.range || helper->selected != request.mailbox) {
        helper->selected.clear();
        auto info = co_await helper->session.select_mailbox(request.mailbox);
        if (!info) {
            ahead.failed = true;
            out->send(std::move(ahead));
            co_return;
        }
        helper->selected = request.mailbox;
        helper->uidvalidity = info->uidvalidity;
        ahead.info = *info;
    }
    std::pair<std::uint32_t, std::uint32_t> range;
    if (request.range) {
        // The slice's UIDs name nothing under another UIDVALIDITY.
        if (helper->uidvalidity != request.uidvalidity) {
            out->send(std::move(ahead));
            co_return;
        }
        range = *request.range;
    } else {
        const protocol::SelectInfo& info = *ahead.info;
        if (info.uidvalidity == 0 || info.exists == 0) {
            out->send(std::move(ahead));
            co_return;
        }
        UidRange whole =
            sync_uid_range(info.exists, info.uidnext, request.stored_uidvalidity,
                           request.stored_last_uid, info.uidvalidity, request.first_sync_cap);
        // A longer range is cut into slices by the engine, which asks the
        // server which UIDs it holds there first.
        if (whole.empty() || !within_one_slice(whole, request.slice)) {
            out->send(std::move(ahead));
            co_return;
        }
        range = {whole.start, whole.top};
    }
    auto items = co_await helper->session.fetch_messages(request.mailbox, range.first, range.second,
                                                         request.text_cap);
    if (!items) {
        helper->selected.clear();
        ahead.failed = true;
    } else {
        ahead.first = range.first;
        ahead.last = range.second;
        ahead.items = std::move(*items);
    }
    out->send(std::move(ahead));
}

// The slices on their way through the read and store threads, with the
// bytes of mail each holds.
struct InFlight {
    std::shared_ptr<FolderRun> folder;
    bool finishes_folder = false;
    std::size_t bytes = 0;
    // Holds no message: a folder with nothing new, or the end of a range.
    bool empty = false;
};
// Slices not yet stored besides the one being fetched: a third keeps the
// server and the read thread busy while the store thread commits, taken
// only while the slices not yet stored hold few bytes, so that a run of
// large messages holds no more than two slices' worth.
inline constexpr std::size_t kSlicesInFlight = 3;
inline constexpr std::size_t kThirdSliceBytes = 8 * 1024 * 1024;
// Slices of at least this many messages are read in two halves at once.
inline constexpr std::size_t kReadInHalvesFrom = 64;
// The most text that slices waiting for their commit hold.
inline constexpr std::size_t kCommitHeldBytes = 16 * 1024 * 1024;
// The least page cache of the store's connection, in KiB, while a run
// stores slices (see hold_cache_small).
inline constexpr std::int64_t kSyncCacheKiB = 16 * 1024;
// How long the store thread waits for the next slice before committing what
// it stored: longer than slices take to come while the server keeps up.
inline constexpr std::chrono::milliseconds kCommitWhenIdle{50};

// The store thread's transaction, holding the connection until its
// commit, with the outcomes of the slices stored in it. Store thread
// only.
struct OpenCommit {
    explicit OpenCommit(DbLock lock) : db(std::move(lock)) {}
    OpenCommit(const OpenCommit&) = delete;
    OpenCommit& operator=(const OpenCommit&) = delete;
    // Never left open by the engine; should it be, nothing of it is kept.
    ~OpenCommit() {
        if (db->in_transaction())
            (void)db->exec("ROLLBACK");
    }
    DbLock db;
    // The slices stored in it, kept until the commit in case a later
    // one fails and they are stored again, with their folders' marks
    // before each, and their outcomes.
    std::vector<std::shared_ptr<SliceJob>> jobs;
    std::vector<std::uint32_t> last_uid_before;
    std::vector<JobOutcome> waiting;
    std::size_t messages = 0;
    std::size_t held_bytes = 0;
    // Which slice joined it last.
    std::uint64_t turn = 0;
};

class Engine {
public:
    Engine(const SyncContext& ctx, std::shared_ptr<FetchHelper> helper)
        : ctx_(ctx), session_(*ctx.session), helper_(std::move(helper)) {}
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // A run that ended without waiting for its slices (a failure) drops
    // those not stored yet and keeps those stored, as when each slice was
    // committed by itself. The store thread's open transaction is committed
    // on that thread: the lock of the connection it holds must be released
    // by the thread that took it. The connection's cache setting is then
    // restored there too.
    ~Engine() {
        halted_ = true;
        read_thread_.stop();
        read_thread_.join();
        asio::post(store_thread_, [this] {
            idle_commit_.cancel();
            if (open_commit_)
                commit_open();
            restore_cache();
        });
        store_thread_.join();
    }

    asio::awaitable<SyncResult<SyncReport>> run() {
        auto report = co_await run_folders();
        // The helper's last fetch ends before the sessions go.
        co_await finish_ahead();
        co_return report;
    }

private:
    asio::awaitable<SyncResult<SyncReport>> run_folders() {
        ctx_.emit(SyncEventKind::Started, std::nullopt, "full_sync 开始");

        auto merged = locked(ctx_, [&](store::Database& db) {
            return store::dedupe_archive_folders(db, ctx_.account_id);
        });
        if (!merged)
            co_return std::unexpected(std::move(merged).error());
        if (*merged > 0)
            ctx_.emit(SyncEventKind::FolderSynced, std::nullopt,
                      "归档去重：合并 " + std::to_string(*merged) + " 个重复文件夹");

        auto listed = co_await session_.list_mailboxes();
        if (!listed)
            co_return std::unexpected(SyncError(std::move(listed).error()));
        for (const ImapMailbox& mailbox : *listed)
            listed_names_.push_back(mailbox.name);
        // Selecting one of them would fail, and with it every sync of the
        // account; the folders under them are listed by themselves.
        std::erase_if(*listed, [](const ImapMailbox& mailbox) { return !selectable(mailbox); });
        const std::size_t total = listed->size();
        listed_ = &*listed;
        auto known = record_plain_folders(*listed);
        if (!known)
            co_return std::unexpected(std::move(known).error());
        known_ = std::move(*known);
        // The inbox first, where new mail is looked for first; the other
        // folders are then asked while its slices are still being stored.
        // Folders of a role come last: each waits until everything fetched
        // before it is stored (see sync_folder), which after the inbox is
        // its last slices and their commit.
        order_.resize(total);
        std::iota(order_.begin(), order_.end(), std::size_t{0});
        auto rest = std::stable_partition(order_.begin(), order_.end(),
                                          [&](std::size_t i) { return is_inbox((*listed)[i]); });
        std::stable_partition(rest, order_.end(), [&](std::size_t i) {
            return !store_special_use((*listed)[i].special_use);
        });
        for (std::size_t k = 0; k < total; ++k) {
            const std::size_t i = order_[k];
            if (ctx_.cancelled()) {
                // The slice fetched last is stored as far as the cancel lets
                // it, as when the engine stored each slice before going on.
                auto drained = co_await drain();
                if (!drained)
                    co_return std::unexpected(std::move(drained).error());
                if (*drained == FolderFlow::Cancelled)
                    co_return report_;
                ctx_.emit(SyncEventKind::Cancelled, std::nullopt,
                          "用户取消（已完成 " + std::to_string(k) + "/" + std::to_string(total) +
                              " 文件夹；已拉取数据已落库）");
                co_return report_;
            }
            auto flow = co_await sync_folder((*listed)[i], i, k, total);
            if (!flow) {
                // What was fetched before the failure is still stored.
                auto drained = co_await drain();
                (void)drained;
                co_return std::unexpected(std::move(flow).error());
            }
            if (*flow == FolderFlow::Cancelled)
                co_return report_;
        }
        auto drained = co_await drain();
        if (!drained)
            co_return std::unexpected(std::move(drained).error());
        if (*drained == FolderFlow::Cancelled)
            co_return report_;

        auto counts = co_await replay_sync_ops(ctx_);
        if (!counts)
            co_return std::unexpected(std::move(counts).error());
        std::string pushed;
        if (counts->any()) {
            ctx_.emit(SyncEventKind::OpsReplayed, std::nullopt,
                      "sync_op 回放：成功 " + std::to_string(counts->succeeded) + " / 失败 " +
                          std::to_string(counts->failed) + " / 退避 " +
                          std::to_string(counts->backed_off));
            pushed = "；上推 " + std::to_string(counts->succeeded) + " 条";
        }
        ctx_.emit(SyncEventKind::Completed, std::nullopt,
                  "全量完成：拉新 " + std::to_string(report_.pulled_new) + " 封" + pushed);
        co_return report_;
    }

    // A listed folder without a role, recorded before the run fetches
    // anything, with what the store held of it then.
    struct KnownFolder {
        std::int64_t id = 0;
        std::optional<store::FolderRow> stored;
    };

    // Records the listed folders without a role and reads what the store
    // holds of them in one hold of the database, before anything is
    // fetched: asking folder by folder would wait each time for the slice
    // being stored. Only the engine changes a folder's sync state, and a
    // folder without a role is touched by no other folder's sync, so what
    // is read here still holds at the folder's turn. A folder with a role
    // may take over or merge others, and is recorded at its turn.
    SyncResult<std::vector<std::optional<KnownFolder>>>
    record_plain_folders(const std::vector<ImapMailbox>& listed) {
        return locked(ctx_,
                      [&](store::Database& db)
                          -> store::StoreResult<std::vector<std::optional<KnownFolder>>> {
                          std::vector<std::optional<KnownFolder>> out(listed.size());
                          for (std::size_t i = 0; i < listed.size(); ++i) {
                              if (store_special_use(listed[i].special_use))
                                  continue;
                              auto id = store::upsert_folder_from_list(
                                  db, ctx_.account_id, listed[i].name,
                                  display_name(listed[i], std::nullopt), std::nullopt,
                                  static_cast<std::int64_t>(i));
                              if (!id)
                                  return std::unexpected(std::move(id).error());
                              auto stored = store::get_folder(db, *id);
                              if (!stored)
                                  return std::unexpected(std::move(stored).error());
                              out[i] = KnownFolder{*id, std::move(*stored)};
                          }
                          return out;
                      });
    }

    // `i`: the folder's place in the server's list; `position`: its turn in
    // this run.
    asio::awaitable<SyncResult<FolderFlow>> sync_folder(const ImapMailbox& mailbox, std::size_t i,
                                                        std::size_t position, std::size_t total) {
        const std::string& name = mailbox.name;
        auto use = store_special_use(mailbox.special_use);
        // The slice fetched last may still wait for the store. A folder of a
        // role may take over or merge folders, so everything before it is
        // stored first; any other folder touches only its own rows.
        SyncResult<FolderFlow> earlier = FolderFlow::Next;
        if (use)
            earlier = co_await drain();
        else
            earlier = co_await settle(false);
        if (!earlier || *earlier == FolderFlow::Cancelled)
            co_return earlier;
        if (use) {
            // The server's own folder of a role replaces the default the store
            // seeded for it under another name, rather than standing beside it.
            auto taken = locked(ctx_, [&](store::Database& db) {
                return store::take_over_default_folder(db, ctx_.account_id, *use, name,
                                                       listed_names_);
            });
            if (!taken)
                co_return std::unexpected(std::move(taken).error());
        }
        const std::optional<KnownFolder> known =
            !use && i < known_.size() ? known_[i] : std::nullopt;
        auto folder_id =
            known ? SyncResult<std::int64_t>(known->id) : locked(ctx_, [&](store::Database& db) {
                return store::upsert_folder_from_list(db, ctx_.account_id, name,
                                                      display_name(mailbox, use), use,
                                                      static_cast<std::int64_t>(i));
            });
        if (!folder_id)
            co_return std::unexpected(std::move(folder_id).error());
        if (use == store::SpecialUse::Archive) {
            // The listed archive is the one kept: every other archive folder
            // of the account is merged into it, one merge per lock.
            auto others = locked(ctx_, [&](store::Database& db) {
                return store::list_other_archive_folders(db, ctx_.account_id, *folder_id);
            });
            if (!others)
                co_return std::unexpected(std::move(others).error());
            for (std::int64_t other : *others) {
                auto done = locked(ctx_, [&](store::Database& db) {
                    return store::merge_folder_into(db, *folder_id, other);
                });
                if (!done)
                    co_return std::unexpected(std::move(done).error());
            }
        }

        // The helper may have fetched this folder while the one before was
        // fetched here; else it fetches the next one while this one is.
        std::optional<Ahead> ahead;
        if (!use)
            ahead = co_await take_ahead(position, 0, 0);
        if (ahead && !ahead->info)
            ahead.reset();
        protocol::SelectInfo info;
        if (ahead) {
            info = *ahead->info;
        } else {
            if (!use)
                start_folder_ahead(position + 1);
            auto selected = co_await select_main(name);
            if (!selected)
                co_return std::unexpected(std::move(selected).error());
            info = *selected;
        }
        // Without a UIDVALIDITY (none given, or 0, which is none) the UIDs
        // name nothing that lasts: storing rows under them, or orphaning the
        // stored ones as if the mailbox had been replaced, would both be
        // wrong. The folder is left as it is until the server gives one.
        if (info.uidvalidity == 0) {
            ctx_.emit(SyncEventKind::FolderSynced, name, "服务器未给出有效的 UIDVALIDITY，跳过");
            co_return FolderFlow::Next;
        }
        const std::int64_t modseq = static_cast<std::int64_t>(info.highest_modseq.value_or(0));

        std::optional<store::FolderRow> stored;
        if (known) {
            stored = known->stored;
        } else {
            auto read = locked(
                ctx_, [&](store::Database& db) { return store::get_folder(db, *folder_id); });
            if (!read)
                co_return std::unexpected(std::move(read).error());
            stored = std::move(*read);
        }
        std::uint32_t stored_uidvalidity =
            stored ? static_cast<std::uint32_t>(stored->uidvalidity) : 0;
        std::uint32_t stored_last_uid = stored ? static_cast<std::uint32_t>(stored->last_uid) : 0;
        if (stored_uidvalidity != 0 && stored_uidvalidity != info.uidvalidity) {
            auto orphaned = locked(ctx_, [&](store::Database& db) {
                return store::orphan_messages_of_uidvalidity(db, *folder_id, stored_uidvalidity);
            });
            if (!orphaned)
                co_return std::unexpected(std::move(orphaned).error());
            report_.orphaned += static_cast<std::uint64_t>(orphaned->count);
        }

        if (info.exists == 0) {
            auto written = locked(ctx_, [&](store::Database& db) {
                return store::store_folder_sync_state(db, *folder_id, info.uidvalidity, 0, modseq);
            });
            if (!written)
                co_return std::unexpected(std::move(written).error());
            ctx_.emit(SyncEventKind::FolderSynced, name, "空文件夹");
            co_return FolderFlow::Next;
        }

        UidRange range = sync_uid_range(info.exists, info.uidnext, stored_uidvalidity,
                                        stored_last_uid, info.uidvalidity, ctx_.first_sync_cap);
        // The helper fetched the range when it was one slice, found the same
        // way; any other range is fetched here.
        if (ahead && ahead->items && (range.start != ahead->first || range.top != ahead->last))
            ahead->items.reset();
        if (ahead && !ahead->items && !range.empty()) {
            auto selected = co_await ensure_main_selected(name, info.uidvalidity);
            if (!selected)
                co_return std::unexpected(std::move(selected).error());
        }
        auto run = std::make_shared<FolderRun>();
        run->name = name;
        run->index = position;
        run->total = total;
        run->marks = FolderMarks{*folder_id, info.uidvalidity, modseq,
                                 range.start == 0 ? 0 : range.start - 1};
        run->top = range.top;
        if (range.empty()) {
            // Nothing to fetch: only the folder's state is saved, after
            // whatever was fetched before, on its way through the store
            // thread like a slice, without waiting for it.
            auto launched = co_await launch_ready();
            if (!launched || *launched == FolderFlow::Cancelled)
                co_return launched;
            SliceJob job;
            job.folder = run;
            job.finishes_folder = true;
            assert(!ready_);
            ready_ = std::move(job);
            co_return co_await launch_ready();
        }
        // A long range is fetched and stored a slice at a time, in the same
        // order, so that memory stays bounded. Each slice is stored while
        // the next one is fetched.
        auto slices = co_await plan_slices(name, range, info.exists);
        if (!slices)
            co_return std::unexpected(std::move(slices).error());
        for (std::size_t k = 0; k < slices->size(); ++k) {
            auto [first, last] = (*slices)[k];
            auto launched = co_await launch_ready();
            if (!launched || *launched == FolderFlow::Cancelled)
                co_return launched;
            // Slices the helper fetched alternate with those fetched here.
            // The helper is given the next slice nobody fetches as soon as
            // it is free: the one after this when this one is fetched here,
            // else the one after the next, which is fetched here meanwhile.
            // A helper that has yet to select the folder (tens of
            // milliseconds for a large one) also starts with the one after
            // the next, so that the next one comes from here without
            // waiting for it.
            std::optional<std::vector<protocol::FetchItem>> fetched;
            if (ahead && ahead->items && k == 0) {
                fetched = std::move(ahead->items);
            } else if (auto got = co_await take_ahead(position, first, last); got && got->items) {
                fetched = std::move(got->items);
            }
            const bool helper_in_folder = helper_mailbox_ == name;
            if (const std::size_t next = fetched || !helper_in_folder ? k + 2 : k + 1;
                next < slices->size())
                start_slice_ahead(position, name, (*slices)[next], info.uidvalidity);
            auto job = co_await fetch_slice(run, first, last, std::move(fetched));
            if (!job)
                co_return std::unexpected(std::move(job).error());
            if (!*job)
                co_return FolderFlow::Cancelled;
            (*job)->finishes_folder = k + 1 == slices->size();
            const bool cut_short = (*job)->cut_short;
            assert(!ready_);
            ready_ = std::move(**job);
            if (cut_short)
                co_return co_await drain();
        }
        co_return FolderFlow::Next;
    }

    // SELECTs the folder on the engine's own session.
    asio::awaitable<SyncResult<protocol::SelectInfo>> select_main(const std::string& name) {
        main_selected_.clear();
        auto selected = co_await session_.select_mailbox(name);
        if (!selected)
            co_return std::unexpected(SyncError(std::move(selected).error()));
        main_selected_ = name;
        main_uidvalidity_ = selected->uidvalidity;
        co_return *selected;
    }

    // The folder selected on the engine's own session under the UIDVALIDITY
    // its UIDs were taken under, unless it is already.
    asio::awaitable<SyncResult<void>> ensure_main_selected(const std::string& name,
                                                           std::uint32_t uidvalidity) {
        if (main_selected_ != name) {
            auto selected = co_await select_main(name);
            if (!selected)
                co_return std::unexpected(std::move(selected).error());
        }
        if (main_uidvalidity_ != uidvalidity)
            co_return std::unexpected(
                SyncError::config("文件夹 " + name + " 的 UIDVALIDITY 在同步中改变"));
        co_return SyncResult<void>{};
    }

    // Whether the helper can take a fetch now: logged in, not failed, not
    // busy. A helper whose login has not finished yet is asked again later.
    bool helper_free() {
        if (!helper_ || helper_failed_ || ahead_pending_)
            return false;
        if (!helper_logged_in_) {
            auto logged_in = helper_->logged_in.try_receive();
            if (!logged_in)
                return false;
            helper_logged_in_ = *logged_in;
        }
        return *helper_logged_in_;
    }

    void start_ahead(AheadRequest request, std::uint32_t first, std::uint32_t last) {
        ahead_pending_ = AheadKey{request.position, first, last};
        helper_mailbox_ = request.mailbox;
        request.first_sync_cap = ctx_.first_sync_cap;
        request.slice = ctx_.fetch_slice;
        request.text_cap = text_cap();
        asio::co_spawn(helper_->executor, fetch_ahead(helper_, ahead_out_, std::move(request)),
                       asio::detached);
    }

    // Has the helper fetch the folder whose turn is `position` while the
    // engine fetches the one before: only a folder without a role whose
    // stored state was read at the start, and only when its new mail is one
    // slice.
    void start_folder_ahead(std::size_t position) {
        if (!listed_ || position >= order_.size())
            return;
        const std::size_t index = order_[position];
        if (index >= listed_->size() || index >= known_.size() || !known_[index] || !helper_free())
            return;
        AheadRequest request;
        request.position = position;
        request.mailbox = (*listed_)[index].name;
        if (const auto& stored = known_[index]->stored) {
            request.stored_uidvalidity = static_cast<std::uint32_t>(stored->uidvalidity);
            request.stored_last_uid = static_cast<std::uint32_t>(stored->last_uid);
        }
        start_ahead(std::move(request), 0, 0);
    }

    // Has the helper fetch the slice after the one the engine fetches now.
    void start_slice_ahead(std::size_t position, const std::string& name,
                           std::pair<std::uint32_t, std::uint32_t> slice,
                           std::uint32_t uidvalidity) {
        if (!helper_free())
            return;
        AheadRequest request;
        request.position = position;
        request.mailbox = name;
        request.range = slice;
        request.uidvalidity = uidvalidity;
        start_ahead(std::move(request), slice.first, slice.second);
    }

    // What the helper fetched for the folder whose turn is `position`
    // (`first` and `last` 0 for its whole new range), waiting for it. Nothing
    // when it failed, or was asked for something else: something the engine
    // comes to later stays with it, something the engine passed by is
    // dropped.
    asio::awaitable<std::optional<Ahead>> take_ahead(std::size_t position, std::uint32_t first,
                                                     std::uint32_t last) {
        const AheadKey key{position, first, last};
        if (!ahead_pending_ || key.before(*ahead_pending_))
            co_return std::nullopt;
        const bool wanted = *ahead_pending_ == key;
        auto ahead = co_await ahead_out_->receive();
        ahead_pending_.reset();
        if (!ahead || ahead->failed) {
            helper_failed_ = true;
            co_return std::nullopt;
        }
        if (!wanted)
            co_return std::nullopt;
        co_return ahead;
    }

    asio::awaitable<void> finish_ahead() {
        if (ahead_pending_) {
            (void)co_await ahead_out_->receive();
            ahead_pending_.reset();
        }
    }

    // Takes what storing the oldest slice in flight came to, waiting for it
    // unless `wait` is false (then only when it is there already), and
    // passes it on: its messages are announced, and a cancel or failure
    // ends the run (the slices fetched after it are then dropped, as they
    // would not have been fetched).
    asio::awaitable<SyncResult<FolderFlow>> settle_one(bool wait) {
        if (in_flight_.empty())
            co_return FolderFlow::Next;
        std::optional<JobOutcome> outcome;
        if (wait)
            outcome = co_await outcomes_->receive();
        else if (!(outcome = outcomes_->try_receive()))
            co_return FolderFlow::Next;
        if (!outcome) // never: the channel is not closed while a job runs
            co_return std::unexpected(SyncError::config("store thread gone"));
        if (outcome->parked) {
            ++parked_;
            co_return FolderFlow::Next;
        }
        InFlight slice = std::move(in_flight_.front());
        in_flight_.pop_front();
        // Slices are parked and committed in their order: the oldest is the
        // parked one, if any is.
        if (parked_ > 0)
            --parked_;
        FolderRun& folder = *slice.folder;
        const std::string& name = folder.name;
        for (std::int64_t id : outcome->stored_ids)
            ctx_.send(SyncEvent{ctx_.account_id, SyncEventKind::MessageFetched, name,
                                "新邮件落库 #" + std::to_string(id), id});
        folder.count += outcome->stored_ids.size();
        report_.flags_updated += outcome->flags_updated;
        if (outcome->skipped)
            co_return FolderFlow::Next;
        const bool stops =
            outcome->thrown || !outcome->result || outcome->cancelled || outcome->cut_short;
        if (stops) {
            // The store thread skips everything after this slice.
            ready_.reset();
            co_await discard_in_flight();
        }
        if (outcome->thrown)
            std::rethrow_exception(outcome->thrown);
        if (!outcome->result)
            co_return std::unexpected(std::move(outcome->result).error());
        if (stops) {
            report_.pulled_new += folder.count;
            ctx_.emit(SyncEventKind::Cancelled, name,
                      "用户取消（" + name + " 已拉取 " + std::to_string(folder.count) +
                          " 封已落库）");
            // Each slice recorded how far it got; before the first one
            // stored anything, that is just below the range.
            const FolderMarks& marks = folder.marks;
            auto written = locked(ctx_, [&](store::Database& db) {
                return store::store_folder_sync_state(db, marks.folder_id, marks.uidvalidity,
                                                      marks.last_uid, marks.modseq);
            });
            if (!written)
                co_return std::unexpected(std::move(written).error());
            co_return FolderFlow::Cancelled;
        }
        if (slice.finishes_folder) {
            report_.pulled_new += folder.count;
            ctx_.emit(SyncEventKind::FolderSynced, name,
                      "文件夹 " + std::to_string(folder.index + 1) + "/" +
                          std::to_string(folder.total) + "：拉新 " + std::to_string(folder.count));
        }
        co_return FolderFlow::Next;
    }

    // Waits out the slices still in flight after one that ended the run;
    // the store thread skips them.
    asio::awaitable<void> discard_in_flight() {
        while (!in_flight_.empty()) {
            auto outcome = co_await outcomes_->receive();
            if (!outcome || !outcome->parked)
                in_flight_.pop_front();
        }
        parked_ = 0;
    }

    // Passes on every slice in flight, waiting for them when `wait`, else
    // those already stored.
    asio::awaitable<SyncResult<FolderFlow>> settle(bool wait = true) {
        if (wait && !in_flight_.empty())
            commit_after_in_flight();
        while (!in_flight_.empty()) {
            const std::size_t before = in_flight_.size();
            const std::size_t parked_before = parked_;
            auto flow = co_await settle_one(wait);
            if (!flow || *flow == FolderFlow::Cancelled)
                co_return flow;
            if (in_flight_.size() == before && parked_ == parked_before)
                break; // nothing stored yet
        }
        co_return FolderFlow::Next;
    }

    // Has the store thread commit once it stored the slices in flight, which
    // reach it through the read thread in order, instead of waiting for the
    // next slice: the engine waits for them.
    void commit_after_in_flight() {
        asio::post(read_thread_, [this] {
            asio::post(store_thread_, [this] {
                if (open_commit_)
                    commit_open();
            });
        });
    }

    // Sends the slice fetched last on its way: read on the read thread,
    // then stored on the store thread, each in order, so that the server,
    // the reading and the store work at the same time. At most
    // kSlicesInFlight slices not yet stored are in flight besides the one
    // being fetched (see room_in_flight). Called just before the session
    // waits for the server.
    asio::awaitable<SyncResult<FolderFlow>> launch_ready() {
        auto settled = co_await settle(false);
        if (!settled || *settled == FolderFlow::Cancelled || !ready_)
            co_return settled;
        // A parked slice holds only its prepared texts, which its
        // transaction keeps within kCommitHeldBytes.
        const std::size_t bytes = slice_bytes(*ready_);
        const bool empty = ready_->items.empty() && ready_->prepared.empty();
        while (!empty && !room_in_flight(bytes)) {
            auto flow = co_await settle_one(true);
            if (!flow || *flow == FolderFlow::Cancelled)
                co_return flow;
        }
        auto job = std::make_shared<SliceJob>(std::move(*ready_));
        ready_.reset();
        in_flight_.push_back(InFlight{job->folder, job->finishes_folder, bytes, empty});
        asio::post(read_thread_, [this, job] {
            std::exception_ptr thrown;
            try {
                if (job->unread)
                    read_job(*job);
            } catch (...) {
                thrown = std::current_exception();
            }
            asio::post(store_thread_, [this, job, thrown] { store_in_turn(job, thrown); });
        });
        co_return FolderFlow::Next;
    }

    // Whether a slice of `bytes` may join the slices not yet stored, which
    // follow the parked ones in flight. Slices that hold no message do not
    // count: they cost no memory, and a run of folders with nothing new is
    // then asked while the slices before them are still stored.
    bool room_in_flight(std::size_t bytes) const {
        std::size_t unstored = 0;
        std::size_t held = bytes;
        for (std::size_t k = parked_; k < in_flight_.size(); ++k) {
            if (in_flight_[k].empty)
                continue;
            ++unstored;
            held += in_flight_[k].bytes;
        }
        if (unstored + 1 < kSlicesInFlight)
            return true;
        if (unstored >= kSlicesInFlight)
            return false;
        return held <= kThirdSliceBytes;
    }

    // The bytes of mail a slice holds, read or not.
    static std::size_t slice_bytes(const SliceJob& job) {
        std::size_t bytes = 0;
        for (const protocol::FetchItem& item : job.items)
            bytes += item.header ? item.header->size() : 0;
        for (const std::optional<Bytes>& text : job.texts)
            bytes += text ? text->size() : 0;
        for (const Prepared& p : job.prepared)
            bytes += p.record.body_text.size();
        return bytes;
    }

    // Everything fetched is stored before the engine goes on.
    asio::awaitable<SyncResult<FolderFlow>> drain() {
        auto launched = co_await launch_ready();
        if (!launched || *launched == FolderFlow::Cancelled)
            co_return launched;
        co_return co_await settle();
    }

    // The range cut into [first, last] pieces of at most one slice of
    // messages each. UIDs need not be dense: a range wider than a slice may
    // hold far fewer messages than UIDs. A range no wider than the folder's
    // count of messages (`exists`) is cut by UIDs at once, as new mail mostly
    // comes under consecutive UIDs: however sparse it is, that costs at most
    // one request per slice of the folder, and the first slice is fetched
    // without waiting for an answer listing every UID. A wider range may
    // hold long empty stretches, so the server is asked which UIDs it holds
    // there and no request is spent on an empty stretch.
    asio::awaitable<SyncResult<std::vector<std::pair<std::uint32_t, std::uint32_t>>>>
    plan_slices(const std::string& name, UidRange range, std::uint32_t exists) {
        const std::uint64_t slice = std::max<std::uint32_t>(ctx_.fetch_slice, 1);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> pieces;
        if (within_one_slice(range, ctx_.fetch_slice)) {
            pieces.emplace_back(range.start, range.top);
            co_return pieces;
        }
        if (std::uint64_t{range.top} - range.start + 1 <= exists) {
            for (std::uint64_t first = range.start; first <= range.top; first += slice)
                pieces.emplace_back(static_cast<std::uint32_t>(first),
                                    static_cast<std::uint32_t>(
                                        std::min<std::uint64_t>(first + slice - 1, range.top)));
            co_return pieces;
        }
        auto found = co_await session_.uid_search(name, "UID " + std::to_string(range.start) + ":" +
                                                            std::to_string(range.top));
        if (!found)
            co_return std::unexpected(SyncError(std::move(found).error()));
        std::vector<std::uint32_t> uids;
        for (std::uint32_t uid : *found)
            if (uid >= range.start && uid <= range.top)
                uids.push_back(uid);
        std::sort(uids.begin(), uids.end());
        uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
        for (std::size_t i = 0; i < uids.size(); i += slice)
            pieces.emplace_back(uids[i], uids[std::min<std::size_t>(i + slice, uids.size()) - 1]);
        co_return pieces;
    }

    // Contiguous UID pieces of the messages whose bodies are still to be
    // fetched (`needed`), each together at most the context's byte budget
    // by the sizes the server gave with the headers (a larger message is a
    // piece by itself), so that a slice of big messages is never held in
    // memory at once. A piece never spans a message that is not needed. A
    // message whose size the server did not give counts as empty.
    std::vector<std::pair<std::uint32_t, std::uint32_t>>
    body_batches(const std::vector<protocol::FetchItem>& items,
                 const std::vector<bool>& needed) const {
        std::vector<std::pair<std::uint32_t, std::uint32_t>> batches;
        std::uint64_t used = 0;
        bool open = false;
        for (std::size_t k = 0; k < items.size(); ++k) {
            if (!needed[k]) {
                open = false;
                continue;
            }
            const std::uint32_t uid = *items[k].uid;
            const std::uint64_t size = items[k].rfc822_size.value_or(0);
            if (open && used + size <= ctx_.body_batch_bytes) {
                batches.back().second = uid;
                used += size;
            } else {
                batches.emplace_back(uid, uid);
                used = size;
                open = true;
            }
        }
        return batches;
    }

    // How much of each body comes with the headers: a slice of messages
    // within this cap is held whole within the byte budget.
    std::uint64_t text_cap() const {
        return std::max<std::uint64_t>(
            ctx_.body_batch_bytes / std::max<std::uint32_t>(ctx_.fetch_slice, 1), 1);
    }

    // Fetches the headers and bodies of [first, last] for the store, in one
    // request with the start of each body: a body that came whole needs no
    // second request. The messages are read on the read thread when every
    // body came whole; a slice with larger messages is read here, their
    // bodies fetched a batch at a time, once the slices before it are
    // stored, so that only one batch is held at once. Nothing when an
    // earlier slice ended the run.
    asio::awaitable<SyncResult<std::optional<SliceJob>>>
    fetch_slice(std::shared_ptr<FolderRun> run, std::uint32_t first, std::uint32_t last,
                std::optional<std::vector<protocol::FetchItem>> fetched) {
        const std::string& name = run->name;
        const std::uint64_t cap = text_cap();
        std::expected<std::vector<protocol::FetchItem>, protocol::ProtocolError> items;
        if (fetched)
            items = std::move(*fetched);
        else
            items = co_await session_.fetch_messages(name, first, last, cap);
        if (!items)
            co_return std::unexpected(SyncError(std::move(items).error()));

        // The answer may carry FETCH responses the server sends of its own
        // accord, such as flags another client changed meanwhile; they name
        // no new message. An item with a UID of this slice and any of the
        // parts only this request asks for (envelope, header, internal date)
        // is a message to store, even when its envelope could not be read.
        std::erase_if(*items, [&](const protocol::FetchItem& item) {
            const bool answers = item.envelope || item.header || item.internal_date;
            return !answers || !item.uid || *item.uid < first || *item.uid > last;
        });
        // The folder's last UID moves with the messages stored, so they
        // must be stored in UID order, whatever order the server answers in.
        std::stable_sort(items->begin(), items->end(),
                         [](const protocol::FetchItem& a, const protocol::FetchItem& b) {
                             return *a.uid < *b.uid;
                         });

        SliceJob job;
        job.folder = std::move(run);
        job.last = last;
        // The bodies that came whole move out of their items; a cut one is
        // dropped, to be fetched whole below.
        std::vector<std::optional<Bytes>> texts(items->size());
        std::vector<bool> needed(items->size(), false);
        bool all_whole = true;
        for (std::size_t k = 0; k < items->size(); ++k) {
            protocol::FetchItem& item = (*items)[k];
            if (protocol::text_is_whole(item, cap)) {
                texts[k] = std::move(item.body);
            } else {
                needed[k] = true;
                all_whole = false;
            }
            item.body.reset();
        }
        if (all_whole || ctx_.cancelled()) {
            job.texts = std::move(texts);
            job.items = std::move(*items);
            job.unread = true;
            co_return job;
        }

        auto settled = co_await settle();
        if (!settled)
            co_return std::unexpected(std::move(settled).error());
        if (*settled == FolderFlow::Cancelled)
            co_return std::nullopt;
        // The helper may have fetched the slice: the bodies come through the
        // engine's own session, which then needs the folder.
        auto selected = co_await ensure_main_selected(name, job.folder->marks.uidvalidity);
        if (!selected)
            co_return std::unexpected(std::move(selected).error());
        const auto batches = body_batches(*items, needed);
        std::size_t next_batch = 0;
        std::unordered_map<std::uint32_t, Bytes> bodies;
        job.prepared.reserve(items->size());
        for (std::size_t k = 0; k < items->size(); ++k) {
            if (ctx_.cancelled())
                break; // the store loop stops at the same message
            protocol::FetchItem& item = (*items)[k];
            std::uint32_t uid = item.uid.value_or(0);
            std::optional<Bytes> text = std::move(texts[k]);
            if (needed[k]) {
                // The bodies of the next batch, once the messages reach it.
                while (next_batch < batches.size() && batches[next_batch].first <= uid) {
                    auto fetched = co_await session_.fetch_bodies(name, batches[next_batch].first,
                                                                  batches[next_batch].second);
                    if (fetched)
                        for (auto& [fetched_uid, bytes] : *fetched)
                            bodies.emplace(fetched_uid, std::move(bytes));
                    ++next_batch;
                }
                if (auto it = bodies.find(uid); it != bodies.end()) {
                    text = std::move(it->second);
                    bodies.erase(it);
                } else {
                    auto one = co_await session_.fetch_body_text(name, uid);
                    if (one)
                        text = std::move(*one);
                }
            }
            Prepared p = read_message(*job.folder, item, text);
            job.blobs_written = write_html(p) || job.blobs_written;
            job.prepared.push_back(std::move(p));
        }
        finish_preparing(job, items->size());
        co_return job;
    }

    // One fetched message made ready for the store, its HTML body still to
    // be written. The message is read once, through the header section that
    // names its body's type, charset, transfer encoding and boundary. What
    // the full-text index takes of it is made here too, away from the store.
    Prepared read_message(const FolderRun& folder, const protocol::FetchItem& item,
                          const std::optional<Bytes>& text) const {
        std::optional<mail::MessageContent> content;
        if (text)
            content = read_fetched_content(item, *text);
        Prepared p{new_message_from_fetch(ctx_.account_id, folder.marks.folder_id,
                                          folder.marks.uidvalidity, item, content),
                   {},
                   content.has_value(),
                   {}};
        store::NewMessage& r = p.record;
        if (r.snippet_text.empty())
            r.snippet_text = store::make_snippet(r.body_text);
        r.fts_tokens = store::message_fts_tokens(r.subject.value_or(""), r.from_text, r.recipients,
                                                 r.body_text);
        r.norm_subject = store::normalize_subject(r.subject.value_or(""));
        if (content) {
            if (ctx_.write_blob && content->html)
                p.html = std::move(content->html);
            p.attachments = std::move(content->attachments);
        }
        return p;
    }

    // Writes the message's HTML body as a blob; a failed write leaves the
    // message without it.
    bool write_html(Prepared& p) const {
        if (!p.html)
            return false;
        auto ref = ctx_.write_blob(ctx_.account_id, as_bytes(*p.html));
        p.html.reset();
        if (!ref)
            return false;
        p.record.body_html_ref = std::move(*ref);
        return true;
    }

    // After the slice's messages were prepared (all of `fetched`, unless a
    // cancel stopped it).
    static void finish_preparing(SliceJob& job, std::size_t fetched) {
        // A slice that was not cut short is done up to its last UID, also
        // where the server holds no message under the last UIDs.
        const bool whole = job.prepared.size() == fetched;
        job.done_to = whole ? job.last : 0;
        job.cut_short = !whole;
    }

    // No row may name a blob that a power cut could still take away: the
    // slice's blobs reach the disk before the rows that name them are
    // committed. The flush starts as soon as they are written.
    void start_flush(SliceJob& job) const {
        if (job.blobs_written && ctx_.flush_blobs && !job.gate.started())
            job.gate.start(ctx_.flush_blobs);
    }

    // Runs on the read thread: reads the messages of a slice fetched whole
    // and writes their HTML bodies as blobs (a slice that ends the run
    // leaves them unnamed, and the next run that fetches its messages again
    // finds them under the same names), checking for a cancel before each
    // message. A long slice is read in two halves at once, the second on
    // `read_aid_thread_`, so that its first messages reach the store sooner.
    void read_job(SliceJob& job) const {
        const std::size_t count = job.items.size();
        const std::size_t half = count >= kReadInHalvesFrom ? count / 2 : count;
        std::vector<Prepared> second;
        std::packaged_task<bool()> read_second(
            [&] { return read_messages(job, half, count, second); });
        std::future<bool> second_read = read_second.get_future();
        if (half < count)
            asio::post(read_aid_thread_, [&] { read_second(); });
        else
            read_second(); // an empty range
        // The second half uses the job and this frame: it ends before they do.
        struct WaitFor {
            std::future<bool>& read;
            ~WaitFor() {
                if (read.valid())
                    read.wait();
            }
        } wait_for{second_read};
        job.prepared.reserve(count);
        job.blobs_written = read_messages(job, 0, half, job.prepared) || job.blobs_written;
        // Throws what the second half threw.
        const bool second_blobs = second_read.get();
        // Messages after one a cancel stopped at are not stored.
        if (job.prepared.size() == half) {
            job.blobs_written = second_blobs || job.blobs_written;
            std::move(second.begin(), second.end(), std::back_inserter(job.prepared));
        }
        start_flush(job);
        finish_preparing(job, job.items.size());
        job.items.clear();
        job.texts.clear();
        job.unread = false;
    }

    // Reads the job's messages [from, to) into `out`, checking for a cancel
    // before each; answers whether it wrote a blob.
    bool read_messages(SliceJob& job, std::size_t from, std::size_t to,
                       std::vector<Prepared>& out) const {
        bool blobs = false;
        out.reserve(out.size() + (to - from));
        for (std::size_t k = from; k < to; ++k) {
            if (ctx_.cancelled())
                break; // the store loop stops at the same message
            out.push_back(read_message(*job.folder, job.items[k], job.texts[k]));
            job.texts[k].reset();
            blobs = write_html(out.back()) || blobs;
        }
        return blobs;
    }

    // Has the log copied into the database beside the store's next commits,
    // unless a copy is under way or waiting already.
    void request_checkpoint() {
        if (!ctx_.checkpoint_wal || checkpointing_.exchange(true))
            return;
        asio::post(checkpoint_thread_, [this] {
            try {
                ctx_.checkpoint_wal();
            } catch (...) {
                // A failed copy leaves it to the commits, as without one.
            }
            checkpointing_ = false;
        });
    }

    // Runs on the store thread for each slice, in order. Slices go into one
    // transaction until it holds the context's count of messages or
    // kCommitHeldBytes of their texts: every commit rewrites the index pages
    // its rows touched, and rows keyed by message-id, subject or content
    // hash touch pages all over their indexes, so fewer commits write far
    // fewer pages (and encrypt them). The transaction is committed sooner
    // when no slice comes within kCommitWhenIdle, when the engine waits for
    // the slices in flight, or when a slice ends the run. Only committed
    // slices are announced.
    void store_in_turn(const std::shared_ptr<SliceJob>& job, std::exception_ptr thrown) {
        JobOutcome outcome;
        if (halted_) {
            outcome.skipped = true;
            outcomes_->send(std::move(outcome));
            return;
        }
        if (thrown) {
            outcome.thrown = thrown;
        } else {
            try {
                outcome = store_job(job);
            } catch (...) {
                outcome = JobOutcome{};
                outcome.thrown = std::current_exception();
                // Nothing of the slices in the transaction is kept: this
                // one may be half written.
                if (open_commit_)
                    drop_open(*open_commit_);
            }
        }
        if (outcome.thrown || !outcome.result || outcome.cancelled || outcome.cut_short)
            halted_ = true;
        if (!open_commit_) {
            outcomes_->send(std::move(outcome));
            return;
        }
        open_commit_->waiting.push_back(std::move(outcome));
        if (halted_) {
            commit_open();
            return;
        }
        // The slice's place in flight is freed before a commit too, so that
        // the next slice is read while this thread commits.
        JobOutcome notice;
        notice.parked = true;
        outcomes_->send(std::move(notice));
        if (open_commit_->messages >= ctx_.commit_messages ||
            open_commit_->held_bytes >= kCommitHeldBytes) {
            commit_open();
            return;
        }
        // A wait still pending is cancelled.
        idle_commit_.expires_after(kCommitWhenIdle);
        idle_commit_.async_wait([this, turn = open_commit_->turn](const asio::error_code& error) {
            if (!error && open_commit_ && open_commit_->turn == turn)
                commit_open();
        });
    }

    // The open transaction, begun for this slice unless one is open.
    SyncResult<store::Database*> open_for_slice() {
        if (!open_commit_) {
            auto db = lock_db(*ctx_.db);
            if (!db)
                return std::unexpected(std::move(db).error());
            hold_cache_small(**db);
            if (auto begun = (*db)->exec("BEGIN IMMEDIATE"); !begun)
                return std::unexpected(SyncError(store::StoreError(std::move(begun).error())));
            open_commit_.emplace(std::move(*db));
        }
        open_commit_->turn = ++commit_turns_;
        return &*open_commit_->db;
    }

    // A run writes mostly pages it does not read again: new rows, their
    // overflow pages, new full-text segments. In a large page cache each of
    // them stays, so the process grows by about the size of what it stored
    // and pays a page fault for each new cache page (90 MB and some 10 % of
    // the store thread for 20,000 new messages); held small, the cache
    // recycles them and keeps the index pages the inserts touch. The
    // connection's own setting is restored when the engine goes, so that
    // searches get their large cache back. Store thread only.
    void hold_cache_small(store::Database& db) {
        if (cache_checked_)
            return;
        cache_checked_ = true;
        auto setting = db.query_int("PRAGMA cache_size");
        auto pages = db.query_int("PRAGMA page_count");
        if (!setting || !pages)
            return;
        // A positive setting counts pages, of 4 KiB in every store. The
        // cache keeps room for a quarter of the database, where the indexes
        // of a large store lie: their pages are what the inserts read.
        const std::int64_t own = *setting < 0 ? -*setting : *setting * 4;
        const std::int64_t held = std::max(kSyncCacheKiB, *pages);
        if (held >= own)
            return;
        if (db.exec("PRAGMA cache_size = -" + std::to_string(held)))
            cache_before_ = *setting;
    }

    void restore_cache() {
        if (!cache_before_)
            return;
        // A connection that cannot be had now keeps the small cache, which
        // costs searches speed only.
        if (auto db = lock_db(*ctx_.db))
            (void)(*db)->exec("PRAGMA cache_size = " + std::to_string(*cache_before_));
        cache_before_.reset();
    }

    // Rolls the open transaction back: none of its slices is stored, and
    // their folders' marks are where they were before it.
    static void drop_open(OpenCommit& open) {
        (void)open.db->exec("ROLLBACK");
        for (std::size_t k = open.jobs.size(); k-- > 0;)
            open.jobs[k]->folder->marks.last_uid = open.last_uid_before[k];
        for (JobOutcome& outcome : open.waiting) {
            outcome.stored_ids.clear();
            outcome.flags_updated = 0;
        }
    }

    // Commits the open transaction and passes on the outcomes of its slices.
    // A failed commit stored none of them; after a rollback there is nothing
    // to commit.
    void commit_open() {
        store::Database& db = *open_commit_->db;
        auto committed = db.in_transaction() ? db.exec("COMMIT") : store::DbResult<void>{};
        if (!committed) {
            drop_open(*open_commit_);
            halted_ = true;
        }
        std::vector<JobOutcome> waiting = std::move(open_commit_->waiting);
        open_commit_.reset(); // the connection is free again
        bool stored = false;
        for (JobOutcome& outcome : waiting) {
            if (!committed && outcome.result)
                outcome.result = std::unexpected(SyncError(store::StoreError(committed.error())));
            stored = stored || !outcome.stored_ids.empty();
            outcomes_->send(std::move(outcome));
        }
        if (stored)
            request_checkpoint();
    }

    // The slice's messages, once their blobs are on disk, then, after the
    // folder's last slice, the folder's state up to the top of its range, in
    // the open transaction. When a message fails, the transaction is rolled
    // back and its slices are stored again message by message with this
    // one, so that every message before the failing one is kept.
    JobOutcome store_job(const std::shared_ptr<SliceJob>& job) {
        JobOutcome out;
        out.cut_short = job->cut_short;
        start_flush(*job);
        // Cut short before its first message: nothing to write.
        if (job->prepared.empty() && job->done_to == 0)
            return out;
        auto opened = open_for_slice();
        if (!opened) {
            out.result = std::unexpected(std::move(opened).error());
            return out;
        }
        OpenCommit& open = *open_commit_;
        open.jobs.push_back(job);
        open.last_uid_before.push_back(job->folder->marks.last_uid);
        open.messages += job->prepared.size();
        open.held_bytes += held_bytes(*job);
        if (write_slice(**opened, *job, out, true))
            return out;
        drop_open(open);
        if (auto begun = open.db->exec("BEGIN IMMEDIATE"); !begun) {
            out = JobOutcome{};
            out.result = std::unexpected(SyncError(store::StoreError(std::move(begun).error())));
            return out;
        }
        for (std::size_t k = 0; k + 1 < open.jobs.size(); ++k) {
            JobOutcome& earlier = open.waiting[k];
            earlier = JobOutcome{};
            earlier.cut_short = open.jobs[k]->cut_short;
            (void)write_slice(*open.db, *open.jobs[k], earlier, false);
            if (!earlier.result || earlier.cancelled) {
                // The run ends there; the rest is fetched again next time.
                halted_ = true;
                out = JobOutcome{};
                return out;
            }
        }
        out = JobOutcome{};
        out.cut_short = job->cut_short;
        (void)write_slice(*open.db, *job, out, false);
        return out;
    }

    // The bytes of text a slice's prepared messages hold.
    static std::size_t held_bytes(const SliceJob& job) {
        std::size_t bytes = 0;
        for (const Prepared& p : job.prepared)
            bytes += p.record.body_text.size() +
                     (p.record.fts_tokens ? p.record.fts_tokens->size() : 0) +
                     p.record.snippet_text.size();
        return bytes;
    }

    // Writes the slice into the open transaction, all at once or message by
    // message; answers false, with the transaction to be rolled back, when
    // a message failed all at once.
    bool write_slice(store::Database& db, SliceJob& job, JobOutcome& out, bool at_once) {
        FolderRun& folder = *job.folder;
        if (at_once) {
            if (!store_at_once(db, job.prepared, folder.marks, job.done_to, out.stored_ids,
                               out.cancelled, out.flags_updated, job.gate))
                return false;
        } else {
            out.result =
                store_one_by_one(db, job.prepared, folder.marks, job.done_to, out.stored_ids,
                                 out.cancelled, out.flags_updated, job.gate);
        }
        if (!out.result || out.cancelled || job.cut_short || !job.finishes_folder)
            return true;
        const FolderMarks& marks = folder.marks;
        auto state = store::store_folder_sync_state(db, marks.folder_id, marks.uidvalidity,
                                                    folder.top, marks.modseq);
        if (!state) {
            out.result = std::unexpected(SyncError(std::move(state).error()));
            return true;
        }
        auto at = store::set_account_last_sync_at(db, ctx_.account_id, now_unix_ms());
        if (!at)
            out.result = std::unexpected(SyncError(std::move(at).error()));
        return true;
    }

    // The slice without a savepoint per message, which is what makes storing
    // many messages fast, with how far the folder got: a run killed or
    // failing after the commit resumes after the slice instead of fetching
    // the folder again. Answers false when a message failed. `done_to` is
    // the slice's last UID when every message of the slice was prepared,
    // else 0.
    bool store_at_once(store::Database& db, std::vector<Prepared>& prepared, FolderMarks& marks,
                       std::uint32_t done_to, std::vector<std::int64_t>& stored_ids,
                       bool& cancelled, std::uint64_t& flags_updated, BlobGate& gate) {
        std::vector<std::int64_t> ids;
        std::uint64_t updated = 0;
        bool stopped = false;
        std::uint32_t reached = marks.last_uid;
        // Only the slice's own rows are added meanwhile, each with its UID.
        auto unplaced = store::folder_has_unplaced_messages(db, marks.folder_id);
        if (!unplaced)
            return false;
        // Which of the slice's messages have a row already, asked once.
        std::vector<std::int64_t> stored;
        if (!prepared.empty()) {
            auto found =
                store::stored_uids_between(db, marks.folder_id, marks.uidvalidity,
                                           prepared.front().record.uid, prepared.back().record.uid);
            if (!found)
                return false;
            stored = std::move(*found);
        }
        {
            // The slice's rows get their full-text entries in one statement.
            store::DeferredFullText deferred(db);
            for (Prepared& p : prepared) {
                if (ctx_.cancelled()) {
                    stopped = true;
                    break;
                }
                const bool may_be_stored =
                    std::binary_search(stored.begin(), stored.end(), p.record.uid);
                auto upserted =
                    store::upsert_message_in_batch(db, p.record, *unplaced, may_be_stored);
                if (!upserted)
                    return false;
                if (!upserted->is_inserted()) {
                    ++updated;
                } else {
                    if (p.has_body && !store::replace_attachments(db, upserted->id, p.attachments))
                        return false;
                    ids.push_back(upserted->id);
                }
                reached = static_cast<std::uint32_t>(p.record.uid);
            }
            if (!store::index_messages(db, ids))
                return false;
        }
        if (!stopped && done_to != 0)
            reached = std::max(reached, done_to);
        if (reached != marks.last_uid &&
            !store::store_folder_sync_state(db, marks.folder_id, marks.uidvalidity, reached,
                                            marks.modseq))
            return false;
        // No row may name a blob a power cut could still take away.
        if (!gate.durable())
            return false;
        marks.last_uid = reached;
        flags_updated += updated;
        stored_ids = std::move(ids);
        cancelled = stopped;
        return true;
    }

    // The slice message by message, each in a savepoint of its own. What was
    // stored before a failure stays with its mark, so even a run that keeps
    // failing moves on.
    SyncResult<void> store_one_by_one(store::Database& db, std::vector<Prepared>& prepared,
                                      FolderMarks& marks, std::uint32_t done_to,
                                      std::vector<std::int64_t>& stored_ids, bool& cancelled,
                                      std::uint64_t& flags_updated, BlobGate& gate) {
        // Where the blobs could not be made durable, the messages go
        // without them, as after a failed write.
        if (!gate.durable())
            for (Prepared& p : prepared)
                p.record.body_html_ref.reset();
        std::optional<SyncError> failure;
        std::uint32_t reached = marks.last_uid;
        std::size_t handled = 0;
        for (Prepared& p : prepared) {
            if (ctx_.cancelled()) {
                cancelled = true;
                break;
            }
            auto upserted = store::upsert_message(db, p.record);
            if (!upserted) {
                failure = SyncError(std::move(upserted).error());
                break;
            }
            if (!upserted->is_inserted()) {
                ++flags_updated;
                reached = static_cast<std::uint32_t>(p.record.uid);
                ++handled;
                continue;
            }
            // The inserted row already holds the body text with its snippet
            // and index text; the attachment list completes it.
            if (p.has_body) {
                auto attached = store::replace_attachments(db, upserted->id, p.attachments);
                if (!attached) {
                    stored_ids.push_back(upserted->id);
                    failure = SyncError(std::move(attached).error());
                    break;
                }
            }
            stored_ids.push_back(upserted->id);
            reached = static_cast<std::uint32_t>(p.record.uid);
            ++handled;
        }
        if (!failure && !cancelled && handled == prepared.size() && done_to != 0)
            reached = std::max(reached, done_to);
        if (reached != marks.last_uid) {
            auto state = store::store_folder_sync_state(db, marks.folder_id, marks.uidvalidity,
                                                        reached, marks.modseq);
            if (!state && !failure)
                failure = SyncError(std::move(state).error());
            else if (state)
                marks.last_uid = reached;
        }
        if (failure)
            return std::unexpected(std::move(*failure));
        return {};
    }

    // What the helper was last asked for: a folder by its turn in the run,
    // and a slice of it, or 0 and 0 for its whole new range.
    struct AheadKey {
        std::size_t position = 0;
        std::uint32_t first = 0;
        std::uint32_t last = 0;
        bool operator==(const AheadKey&) const = default;
        // The engine comes to this before `other`: folders in their turn, a
        // folder's whole range before its slices, its slices in UID order.
        bool before(const AheadKey& other) const {
            return position != other.position ? position < other.position : first < other.first;
        }
    };

    const SyncContext& ctx_;
    ImapSession& session_;
    // The mailbox selected on `session_`, and its UIDVALIDITY.
    std::string main_selected_;
    std::uint32_t main_uidvalidity_ = 0;
    std::shared_ptr<FetchHelper> helper_;
    // Unknown until its login finished.
    std::optional<bool> helper_logged_in_;
    bool helper_failed_ = false;
    std::optional<AheadKey> ahead_pending_;
    // The mailbox the helper was last asked for, which it selects for that.
    std::string helper_mailbox_;
    std::shared_ptr<Channel<Ahead>> ahead_out_ = std::make_shared<Channel<Ahead>>();
    // The selectable listed folders, in the server's order, and the order in
    // which they are synchronised (their indexes).
    const std::vector<ImapMailbox>* listed_ = nullptr;
    std::vector<std::size_t> order_;
    SyncReport report_;
    // The listed folders without a role, recorded at the start, by index.
    std::vector<std::optional<KnownFolder>> known_;
    // Every name the server listed, selectable or not.
    std::vector<std::string> listed_names_;
    // The slice fetched last, until it goes to the read thread.
    std::optional<SliceJob> ready_;
    // The slices sent on, oldest first; what storing each came to arrives
    // on `outcomes_` in the same order.
    std::deque<InFlight> in_flight_;
    std::shared_ptr<Channel<JobOutcome>> outcomes_ = std::make_shared<Channel<JobOutcome>>();
    // Set on the store thread once a slice ended the run: the slices after
    // it are not stored.
    std::atomic<bool> halted_{false};
    // A copy of the log is under way or waiting on `checkpoint_thread_`.
    std::atomic<bool> checkpointing_{false};
    // Of the slices in flight, the oldest this many are stored in the open
    // transaction and wait for its commit.
    std::size_t parked_ = 0;
    // The store thread's transaction. Store thread only.
    std::optional<OpenCommit> open_commit_;
    std::uint64_t commit_turns_ = 0;
    // The connection's cache setting held small for the run (see
    // hold_cache_small). Store thread only.
    bool cache_checked_ = false;
    std::optional<std::int64_t> cache_before_;
    // Last, so that they are joined before anything a job uses goes away,
    // each after the threads that hand it work: the read thread first, as it
    // hands its slices to the store thread, which asks for copies of the log.
    asio::thread_pool checkpoint_thread_{1};
    asio::thread_pool store_thread_{1};
    asio::thread_pool read_thread_{1};
    // Reads the second half of a long slice; the read thread waits for it.
    mutable asio::thread_pool read_aid_thread_{1};
    // Commits the open transaction when no slice came for a while. Store
    // thread only.
    asio::steady_timer idle_commit_{store_thread_.get_executor()};
};

} // namespace

UidRange sync_uid_range(std::uint32_t exists, std::uint32_t uidnext,
                        std::uint32_t stored_uidvalidity, std::uint32_t stored_last_uid,
                        std::uint32_t server_uidvalidity, std::uint32_t cap) {
    UidRange range;
    range.top = uidnext >= 2 ? uidnext - 1 : exists;
    if (stored_last_uid > 0 && stored_uidvalidity == server_uidvalidity) {
        range.start = stored_last_uid == std::numeric_limits<std::uint32_t>::max()
                          ? stored_last_uid
                          : stored_last_uid + 1;
    } else {
        std::int64_t start = std::int64_t{range.top} - (std::int64_t{cap} - 1);
        range.start = static_cast<std::uint32_t>(std::max<std::int64_t>(start, 1));
    }
    return range;
}

asio::awaitable<SyncResult<SyncReport>> run_sync_engine(const SyncContext& ctx) {
    Engine engine(ctx, nullptr);
    co_return co_await engine.run();
}

asio::awaitable<SyncResult<SyncReport>>
full_sync(ImapAccountConfig settings, DatabaseHandle db, SyncEventSender events,
          BlobWriter write_blob, CancelFlag cancel, std::int64_t account_id,
          BlobFlusher flush_blobs, WalCheckpointer checkpoint_wal, SyncSlicing slicing) {
    // A second connection fetches beside the first. It connects while the
    // first one logs in and logs in once that one has; the engine uses it
    // once it is ready and goes on alone without it.
    auto helper = std::make_shared<FetchHelper>(imap_config_of(settings));
    asio::any_io_executor here = co_await asio::this_coro::executor;
    asio::any_io_executor apart = here;
    // On a strand of its own, the helper's answers are read beside the
    // engine's on another worker of the same context.
    using IoExecutor = asio::io_context::executor_type;
    if (const auto* strand = here.target<asio::strand<IoExecutor>>())
        apart = asio::make_strand(strand->get_inner_executor());
    else if (const auto* io = here.target<IoExecutor>())
        apart = asio::make_strand(*io);
    helper->executor = apart;
    auto go = std::make_shared<Channel<bool>>();
    asio::co_spawn(apart, log_in_helper(helper, settings.copy(), go), asio::detached);

    ImapSession session(imap_config_of(settings));
    auto logged_in = co_await connect_and_log_in(session, settings);
    go->send(logged_in.has_value());
    if (!logged_in)
        co_return std::unexpected(SyncError(std::move(logged_in).error()));

    SyncContext ctx;
    ctx.account_id = account_id;
    ctx.user = settings.user;
    ctx.secret = std::move(settings.secret);
    ctx.oauth = settings.oauth;
    ctx.session = &session;
    ctx.db = std::move(db);
    ctx.events = std::move(events);
    ctx.write_blob = std::move(write_blob);
    ctx.flush_blobs = std::move(flush_blobs);
    ctx.checkpoint_wal = std::move(checkpoint_wal);
    ctx.cancel = std::move(cancel);
    ctx.first_sync_cap = kFirstSyncCap;
    ctx.fetch_slice = slicing.fetch_slice;
    ctx.body_batch_bytes = slicing.body_batch_bytes;
    ctx.commit_messages = slicing.commit_messages;
    Engine engine(ctx, helper);
    auto report = co_await engine.run();
    // Dropped without LOGOUT, whatever the outcome.
    session.disconnect();
    co_return report;
}

} // namespace orvan::sync
