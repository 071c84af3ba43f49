#pragma once

#include "common/channel.hpp"
#include "sync/record_reader.hpp"
#include "sync/slice_job.hpp"
#include "sync/store_writer.hpp"
#include "sync/sync_context.hpp"

#include <asio/awaitable.hpp>
#include <asio/thread_pool.hpp>

#include <cstddef>
#include <deque>
#include <memory>

namespace orvan::sync {

// What the engine hears from the pipeline at a time.
struct PipelineStep {
    enum class Kind {
        // Nothing came (only when not waiting).
        None,
        // The oldest slice not yet stored went into the open transaction and
        // waits for its commit: its place in flight is free.
        Parked,
        // The oldest slice in flight is settled: committed, skipped, or the
        // one that ended the run.
        Settled,
    };
    Kind kind = Kind::None;
    // For Settled: the slice's folder and what storing it came to.
    std::shared_ptr<FolderRun> folder;
    bool finishes_folder = false;
    JobOutcome outcome;
};

// Slices on their way from the engine into the store: each is read on the
// read thread, then stored on the store thread, each in order, so that the
// server, the reading and the store work at the same time. The engine hands
// a slice over just before its session waits for the server, and hears in
// the same order what storing each came to.
class SlicePipeline {
public:
    // Slices not yet stored besides the one being fetched: a third keeps the
    // server and the read thread busy while the store thread commits, taken
    // only while the slices not yet stored hold few bytes. A second is taken
    // only while they hold no more than the context's body budget, so that a
    // run of large messages (whose slices go in parts of half that budget)
    // holds about two parts' worth.
    static constexpr std::size_t kSlicesInFlight = 3;
    static constexpr std::size_t kThirdSliceBytes = 8 * 1024 * 1024;

    explicit SlicePipeline(const SyncContext& ctx);
    SlicePipeline(const SlicePipeline&) = delete;
    SlicePipeline& operator=(const SlicePipeline&) = delete;
    // A run that ended without waiting for its slices (a failure) drops
    // those not stored yet and keeps those stored, as when each slice was
    // committed by itself.
    ~SlicePipeline();

    // No slice in flight.
    bool idle() const { return in_flight_.empty(); }
    // Whether `job` may join the slices not yet stored, which follow the
    // parked ones in flight. Slices that hold no message always may: they
    // cost no memory, and a run of folders with nothing new is then asked
    // while the slices before them are still stored.
    bool has_room(const SliceJob& job) const;
    // Sends the slice on its way.
    void launch(SliceJob job);
    // The next thing the store answered, waiting for it when `wait`, else
    // only what is there already.
    asio::awaitable<PipelineStep> next(bool wait);
    // Has the store thread commit once it stored the slices in flight, which
    // reach it through the read thread in order, instead of waiting for the
    // next slice: the engine waits for them.
    void commit_after_in_flight();
    // Waits out the slices still in flight after one that ended the run; the
    // store thread skips them.
    asio::awaitable<void> discard();

private:
    // A slice on its way through the read and store threads, with the bytes
    // of mail it holds.
    struct InFlight {
        std::shared_ptr<FolderRun> folder;
        bool finishes_folder = false;
        std::size_t bytes = 0;
        bool empty = false;
    };

    std::shared_ptr<Channel<JobOutcome>> outcomes_ = std::make_shared<Channel<JobOutcome>>();
    // The slices sent on, oldest first; what storing each came to arrives on
    // `outcomes_` in the same order.
    std::deque<InFlight> in_flight_;
    // Of the slices in flight, the oldest this many are stored in the open
    // transaction and wait for its commit.
    std::size_t parked_ = 0;
    // The most bytes the slices not yet stored hold together, once there
    // is one.
    std::uint64_t max_bytes_;
    // The read thread hands its slices to the store writer: it is declared
    // after it, so that it goes first.
    StoreWriter writer_;
    RecordReader reader_;
    asio::thread_pool read_thread_{1};
};

} // namespace orvan::sync
