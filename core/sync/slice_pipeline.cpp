/*
 * Moves slices from the engine through a read thread and on to the writer's store thread, and
 * brings back what came of them over one channel. A launched slice is noted in `in_flight_`, and
 * answers are matched to that queue by order alone. A parked notice only raises `parked_`; the
 * outcome that follows takes the front entry off. Queue and count belong to the engine's side: the
 * work posted to the threads touches neither.
 */
#include "sync/slice_pipeline.hpp"

#include <asio/post.hpp>

#include <algorithm>

namespace orvan::sync {

namespace {

// The bytes of mail a slice holds, read or not.
std::size_t slice_bytes(const SliceJob& job) {
    std::size_t bytes = 0;
    for (const protocol::FetchItem& item : job.items)
        bytes += item.header ? item.header->size() : 0;
    for (const std::optional<Bytes>& text : job.texts)
        bytes += text ? text->size() : 0;
    // A parked slice holds only its prepared texts, which its transaction
    // keeps within the store writer's bound.
    for (const Prepared& p : job.prepared)
        bytes += p.record.body_text.size();
    return bytes;
}

} // namespace

SlicePipeline::SlicePipeline(const SyncContext& ctx)
    : max_bytes_(ctx.body_batch_bytes), writer_(ctx, outcomes_), reader_(ctx) {}

SlicePipeline::~SlicePipeline() {
    // The read thread is joined before the writer finishes, as a read still running hands its
    // slice to the store thread, which finish() joins. Stopping the pool first drops the reads not
    // yet begun.
    writer_.halt();
    read_thread_.stop();
    read_thread_.join();
    writer_.finish();
}

bool SlicePipeline::has_room(const SliceJob& job) const {
    if (job.empty())
        return true;
    std::size_t unstored = 0;
    std::size_t held = slice_bytes(job);
    for (std::size_t k = parked_; k < in_flight_.size(); ++k) {
        if (in_flight_[k].empty)
            continue;
        ++unstored;
        held += in_flight_[k].bytes;
    }
    if (unstored == 0)
        return true;
    if (unstored >= kSlicesInFlight)
        return false;
    // With one slice unstored, the new one is the second and the full budget applies; with two it
    // is the third, and all three together must fit in the smaller bound.
    const std::uint64_t third = std::min<std::uint64_t>(max_bytes_, kThirdSliceBytes);
    return held <= (unstored + 1 < kSlicesInFlight ? max_bytes_ : third);
}

void SlicePipeline::launch(SliceJob slice) {
    auto job = std::make_shared<SliceJob>(std::move(slice));
    // Measured and queued before the post: from then on the read thread may be changing the job.
    in_flight_.push_back(
        InFlight{job->folder, job->finishes_folder, slice_bytes(*job), job->empty()});
    asio::post(read_thread_, [this, job] {
        std::exception_ptr thrown;
        try {
            if (job->unread)
                reader_.read_slice(*job);
        } catch (...) {
            // Passed on with the slice, so that its entry in flight still gets an outcome.
            thrown = std::current_exception();
        }
        writer_.store(job, thrown);
    });
}

asio::awaitable<PipelineStep> SlicePipeline::next(bool wait) {
    PipelineStep step;
    if (in_flight_.empty())
        co_return step;
    std::optional<JobOutcome> outcome;
    if (wait)
        outcome = co_await outcomes_->receive();
    else if (!(outcome = outcomes_->try_receive()))
        co_return step;
    if (!outcome) { // never: the channel is not closed while a slice is in flight
        outcome.emplace();
        outcome->result = std::unexpected(SyncError::config("store thread gone"));
    }
    if (outcome->parked) {
        ++parked_;
        step.kind = PipelineStep::Kind::Parked;
        co_return step;
    }
    InFlight slice = std::move(in_flight_.front());
    in_flight_.pop_front();
    // Slices are parked and committed in their order: the oldest is the
    // parked one, if any is.
    if (parked_ > 0)
        --parked_;
    step.kind = PipelineStep::Kind::Settled;
    step.folder = std::move(slice.folder);
    step.finishes_folder = slice.finishes_folder;
    step.outcome = std::move(*outcome);
    co_return step;
}

void SlicePipeline::commit_after_in_flight() {
    asio::post(read_thread_, [this] { writer_.commit_soon(); });
}

asio::awaitable<void> SlicePipeline::discard() {
    while (!in_flight_.empty()) {
        auto outcome = co_await outcomes_->receive();
        // A notice does not end a slice, so it takes nothing off the queue.
        if (!outcome || !outcome->parked)
            in_flight_.pop_front();
    }
    parked_ = 0;
}

} // namespace orvan::sync
