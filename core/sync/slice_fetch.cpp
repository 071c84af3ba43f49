#include "sync/slice_fetch.hpp"

#include <algorithm>
#include <unordered_map>

namespace orvan::sync {

bool SliceAnswer::all_whole() const {
    return std::none_of(needed.begin(), needed.end(), [](bool n) { return n; });
}

SliceAnswer sort_slice_answer(std::vector<protocol::FetchItem> items, UidSpan slice,
                              std::uint64_t text_cap) {
    std::erase_if(items, [&](const protocol::FetchItem& item) {
        const bool answers = item.envelope || item.header || item.internal_date;
        return !answers || !item.uid || *item.uid < slice.first || *item.uid > slice.second;
    });
    std::stable_sort(
        items.begin(), items.end(),
        [](const protocol::FetchItem& a, const protocol::FetchItem& b) { return *a.uid < *b.uid; });
    SliceAnswer answer;
    // The bodies that came whole move out of their items; a cut one is
    // dropped, to be fetched whole.
    answer.texts.resize(items.size());
    answer.needed.assign(items.size(), false);
    for (std::size_t k = 0; k < items.size(); ++k) {
        protocol::FetchItem& item = items[k];
        if (protocol::text_is_whole(item, text_cap))
            answer.texts[k] = std::move(item.body);
        else
            answer.needed[k] = true;
        item.body.reset();
    }
    answer.items = std::move(items);
    return answer;
}

asio::awaitable<void> fetch_and_read_rest(protocol::ImapSession& session,
                                          const std::string& mailbox, SliceAnswer answer,
                                          SliceJob& job, std::uint64_t batch_bytes,
                                          const RecordReader& reader, const CancelFlag& cancel) {
    std::vector<protocol::FetchItem>& items = answer.items;
    const auto batches = body_batches(items, answer.needed, batch_bytes);
    std::size_t next_batch = 0;
    std::unordered_map<std::uint32_t, Bytes> bodies;
    job.prepared.reserve(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
        if (is_cancelled(cancel))
            break; // the store loop stops at the same message
        protocol::FetchItem& item = items[k];
        std::uint32_t uid = item.uid.value_or(0);
        std::optional<Bytes> text = std::move(answer.texts[k]);
        if (answer.needed[k]) {
            // The bodies of the next batch, once the messages reach it.
            while (next_batch < batches.size() && batches[next_batch].first <= uid) {
                auto fetched = co_await session.fetch_bodies(mailbox, batches[next_batch].first,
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
                auto one = co_await session.fetch_body_text(mailbox, uid);
                if (one)
                    text = std::move(*one);
            }
        }
        Prepared p = reader.read(job.folder->marks, item, text);
        job.blobs_written = reader.write_blobs(p) || job.blobs_written;
        job.prepared.push_back(std::move(p));
    }
    job.finish_preparing(items.size());
}

} // namespace orvan::sync
