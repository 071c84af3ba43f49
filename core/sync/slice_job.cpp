#include "sync/slice_job.hpp"

namespace orvan::sync {

void SliceJob::finish_preparing(std::size_t fetched) {
    // A slice that was not cut short is done up to its last UID, also where
    // the server holds no message under the last UIDs.
    const bool whole = prepared.size() == fetched;
    done_to = whole ? last : 0;
    cut_short = !whole;
}

void SliceJob::start_flush(const BlobFlusher& flush) {
    if (blobs_written && flush && !gate.started())
        gate.start(flush);
}

} // namespace orvan::sync
