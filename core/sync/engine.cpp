#include "sync/engine.hpp"

#include "store/folder_merge.hpp"
#include "store/folder_sync.hpp"
#include "store/folders.hpp"
#include "store/threading.hpp"
#include "sync/folder_plan.hpp"
#include "sync/replay.hpp"
#include "sync/slice_fetch.hpp"
#include "sync/slice_pipeline.hpp"
#include "sync/slice_plan.hpp"

#include <cassert>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace orvan::sync {

namespace {

using protocol::ImapMailbox;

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

enum class FolderFlow { Next, Cancelled };

class Engine {
public:
    Engine(const SyncContext& ctx, std::shared_ptr<FetchHelper> helper)
        : ctx_(ctx), session_(*ctx.session),
          ahead_(std::move(helper), ctx.first_sync_cap, ctx.fetch_slice,
                 text_cap(ctx.header_text_bytes, ctx.fetch_slice),
                 body_part_bytes(ctx.body_batch_bytes)),
          pipeline_(ctx) {}
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    asio::awaitable<SyncResult<SyncReport>> run() {
        auto report = co_await run_folders();
        // The helper's last fetch ends before the sessions go.
        co_await ahead_.finish();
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
        plan_ = plan_folders(std::move(*listed));
        auto known = locked(ctx_, [&](store::Database& db) {
            return record_plain_folders(db, ctx_.account_id, plan_);
        });
        if (!known)
            co_return std::unexpected(std::move(known).error());
        const std::size_t total = plan_.folders.size();
        for (std::size_t k = 0; k < total; ++k) {
            const std::size_t i = plan_.order[k];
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
            auto flow = co_await sync_folder(plan_.folders[i], i, k, total);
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

    // `i`: the folder's place in the server's list; `position`: its turn in
    // this run.
    asio::awaitable<SyncResult<FolderFlow>> sync_folder(const ImapMailbox& mailbox, std::size_t i,
                                                        std::size_t position, std::size_t total) {
        const std::string& name = mailbox.name;
        auto use = folder_role(mailbox);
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
                                                       plan_.listed_names);
            });
            if (!taken)
                co_return std::unexpected(std::move(taken).error());
        }
        const std::optional<KnownFolder> known =
            !use && i < plan_.known.size() ? plan_.known[i] : std::nullopt;
        auto folder_id =
            known ? SyncResult<std::int64_t>(known->id) : locked(ctx_, [&](store::Database& db) {
                return store::upsert_folder_from_list(db, ctx_.account_id, name,
                                                      folder_display_name(mailbox, use), use,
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
            ahead = co_await ahead_.take(position, 0, 0);
        if (ahead && !ahead->info)
            ahead.reset();
        protocol::SelectInfo info;
        if (ahead) {
            info = *ahead->info;
            // The helper fetched all this folder has to fetch, but for the
            // bodies cut with the headers: those come here while it goes on
            // to the next folder.
            if (ahead->answer)
                start_folder_ahead(position + 1);
        } else {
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
        if (ahead && ahead->answer && (range.start != ahead->first || range.top != ahead->last))
            ahead->answer.reset();
        if (ahead && !ahead->answer && !range.empty()) {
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
        auto slices = co_await plan_slices(session_, name, range, info.exists, ctx_.fetch_slice);
        if (!slices)
            co_return std::unexpected(std::move(slices).error());
        for (std::size_t k = 0; k < slices->size(); ++k) {
            auto [first, last] = (*slices)[k];
            auto launched = co_await launch_ready();
            if (!launched || *launched == FolderFlow::Cancelled)
                co_return launched;
            // The helper fetches the slices ahead, each one's headers with
            // the start of every body, and is given the next one as soon as
            // it is free: the one after this, even when this one came from
            // it. This session fetches the bodies cut there meanwhile, most
            // of the bytes; when it fetched every other slice's headers as
            // well, it carried nearly all the work while the helper waited.
            // A helper that has yet to select the folder (tens of
            // milliseconds for a large one) starts with the one after the
            // next, so that the next one comes from here without waiting for
            // it. With the last slice, it goes on to the next folder.
            std::optional<SliceAnswer> fetched;
            if (ahead && ahead->answer && k == 0) {
                fetched = std::move(ahead->answer);
            } else if (auto got = co_await ahead_.take(position, first, last); got && got->answer) {
                fetched = std::move(got->answer);
            }
            const bool helper_in_folder = ahead_.mailbox() == name;
            if (const std::size_t next = !helper_in_folder ? k + 2 : k + 1; next < slices->size())
                ahead_.start_slice(position, name, (*slices)[next], info.uidvalidity);
            else if (k + 1 == slices->size())
                start_folder_ahead(position + 1);
            auto job = co_await fetch_slice(run, first, last, std::move(fetched));
            if (!job)
                co_return std::unexpected(std::move(job).error());
            if (!*job)
                co_return FolderFlow::Cancelled;
            (*job)->finishes_folder = k + 1 == slices->size();
            assert(!ready_);
            ready_ = std::move(**job);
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

    // Has the helper fetch the folder whose turn is `position` while the
    // engine fetches the one before: only a folder without a role whose
    // stored state was read at the start, and only when its new mail is one
    // slice. Such a folder follows only the inbox or another one without a
    // role, and neither touches its row.
    void start_folder_ahead(std::size_t position) {
        const KnownFolder* known = plan_.known_at(position);
        if (!known)
            return;
        ahead_.start_folder(position, plan_.folders[plan_.order[position]].name, known->stored);
    }

    // Passes on what the pipeline answered of its oldest slice: its messages
    // are announced, and a cancel or failure ends the run (the slices
    // fetched after it are then dropped, as they would not have been
    // fetched).
    asio::awaitable<SyncResult<FolderFlow>> pass_on(PipelineStep step) {
        if (step.kind != PipelineStep::Kind::Settled)
            co_return FolderFlow::Next;
        JobOutcome& outcome = step.outcome;
        FolderRun& folder = *step.folder;
        const std::string& name = folder.name;
        std::vector<SyncEvent> fetched;
        fetched.reserve(outcome.stored_ids.size());
        for (std::int64_t id : outcome.stored_ids)
            fetched.push_back(SyncEvent{ctx_.account_id, SyncEventKind::MessageFetched, name,
                                        "新邮件落库 #" + std::to_string(id), id});
        ctx_.send_all(std::move(fetched));
        folder.count += outcome.stored_ids.size();
        report_.flags_updated += outcome.flags_updated;
        if (outcome.skipped)
            co_return FolderFlow::Next;
        const bool stops = outcome.ends_run();
        if (stops) {
            // The store thread skips everything after this slice.
            ready_.reset();
            co_await pipeline_.discard();
        }
        if (outcome.thrown)
            std::rethrow_exception(outcome.thrown);
        if (!outcome.result)
            co_return std::unexpected(std::move(outcome.result).error());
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
        if (step.finishes_folder) {
            report_.pulled_new += folder.count;
            ctx_.emit(SyncEventKind::FolderSynced, name,
                      "文件夹 " + std::to_string(folder.index + 1) + "/" +
                          std::to_string(folder.total) + "：拉新 " + std::to_string(folder.count));
        }
        co_return FolderFlow::Next;
    }

    // Passes on every slice in flight, waiting for them when `wait`, else
    // those already stored.
    asio::awaitable<SyncResult<FolderFlow>> settle(bool wait = true) {
        if (wait && !pipeline_.idle())
            pipeline_.commit_after_in_flight();
        while (!pipeline_.idle()) {
            auto step = co_await pipeline_.next(wait);
            if (step.kind == PipelineStep::Kind::None)
                break; // nothing stored yet
            auto flow = co_await pass_on(std::move(step));
            if (!flow || *flow == FolderFlow::Cancelled)
                co_return flow;
        }
        co_return FolderFlow::Next;
    }

    // Sends the slice fetched last on its way through the pipeline, once
    // there is room for it. Called just before the session waits for the
    // server.
    asio::awaitable<SyncResult<FolderFlow>> launch_ready() {
        auto settled = co_await settle(false);
        if (!settled || *settled == FolderFlow::Cancelled || !ready_)
            co_return settled;
        while (!pipeline_.has_room(*ready_)) {
            auto flow = co_await pass_on(co_await pipeline_.next(true));
            if (!flow || *flow == FolderFlow::Cancelled)
                co_return flow;
        }
        pipeline_.launch(std::move(*ready_));
        ready_.reset();
        co_return FolderFlow::Next;
    }

    // Everything fetched is stored before the engine goes on.
    asio::awaitable<SyncResult<FolderFlow>> drain() {
        auto launched = co_await launch_ready();
        if (!launched || *launched == FolderFlow::Cancelled)
            co_return launched;
        co_return co_await settle();
    }

    // Fetches the headers and bodies of [first, last] for the store (unless
    // the helper did), in one request with the start of each body, and
    // answers the slice to be read on the read thread. The bodies cut there
    // (of larger messages) that the helper did not bring are fetched here a
    // batch at a time; each part of the slice whose bodies came goes on into
    // the pipeline while the next batch is fetched, once the pipeline has
    // room for it, so that a slice of large messages is never held at once.
    // Answers the slice's last part. Nothing when an earlier slice ended the
    // run.
    asio::awaitable<SyncResult<std::optional<SliceJob>>>
    fetch_slice(std::shared_ptr<FolderRun> run, std::uint32_t first, std::uint32_t last,
                std::optional<SliceAnswer> fetched) {
        const std::string& name = run->name;
        const std::uint64_t cap = text_cap(ctx_.header_text_bytes, ctx_.fetch_slice);
        SliceAnswer answer;
        if (fetched) {
            answer = std::move(*fetched);
        } else {
            auto items = co_await session_.fetch_messages(name, first, last, cap);
            if (!items)
                co_return std::unexpected(SyncError(std::move(items).error()));
            answer = sort_slice_answer(std::move(*items), {first, last}, cap);
        }
        const std::size_t count = answer.items.size();
        if (answer.all_whole() || ctx_.cancelled())
            co_return slice_part(std::move(run), answer, 0, count, last);

        // The helper may have fetched the slice: the bodies come through the
        // engine's own session, which then needs the folder.
        auto selected = co_await ensure_main_selected(name, run->marks.uidvalidity);
        if (!selected)
            co_return std::unexpected(std::move(selected).error());
        const std::uint64_t part_bytes = body_part_bytes(ctx_.body_batch_bytes);
        BodyBatches bodies(session_, name, answer,
                           body_batches(answer.items, answer.needed, part_bytes));
        std::size_t from = 0;
        std::uint64_t held = 0;
        for (std::size_t k = 0; k < bodies.batches().size(); ++k) {
            const UidSpan batch = bodies.batches()[k];
            const std::size_t start = answer.index_of(batch.first);
            if (held > 0 && held + answer.missing_bytes(start, batch.second) > part_bytes) {
                assert(!ready_);
                ready_ = slice_part(run, answer, from, start, *answer.items[start - 1].uid);
                from = start;
                held = 0;
            }
            // The part before goes on as the session waits for the server.
            auto launched = co_await launch_ready();
            if (!launched)
                co_return std::unexpected(std::move(launched).error());
            if (*launched == FolderFlow::Cancelled)
                co_return std::nullopt;
            // The messages left are handed on unread: the read thread stops
            // at the first of them, and the slice is cut short there.
            if (ctx_.cancelled())
                break;
            held += co_await bodies.fetch(k);
        }
        co_return slice_part(std::move(run), answer, from, count, last);
    }

    const SyncContext& ctx_;
    protocol::ImapSession& session_;
    // The mailbox selected on `session_`, and its UIDVALIDITY.
    std::string main_selected_;
    std::uint32_t main_uidvalidity_ = 0;
    AheadFetcher ahead_;
    FolderPlan plan_;
    SyncReport report_;
    // The slice fetched last, until it goes into the pipeline.
    std::optional<SliceJob> ready_;
    // Last, so that its threads are stopped before anything a slice uses
    // goes away.
    SlicePipeline pipeline_;
};

} // namespace

asio::awaitable<SyncResult<SyncReport>> run_engine(const SyncContext& ctx,
                                                   std::shared_ptr<FetchHelper> helper) {
    Engine engine(ctx, std::move(helper));
    co_return co_await engine.run();
}

} // namespace orvan::sync
