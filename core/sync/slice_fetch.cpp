#include "sync/slice_fetch.hpp"

#include <algorithm>
#include <expected>
#include <unordered_map>
#include <utility>

namespace orvan::sync {

bool SliceAnswer::all_whole() const {
    return std::none_of(needed.begin(), needed.end(), [](bool n) { return n; });
}

std::size_t SliceAnswer::index_of(std::uint32_t uid) const {
    auto at = std::lower_bound(
        items.begin(), items.end(), uid,
        [](const protocol::FetchItem& item, std::uint32_t u) { return *item.uid < u; });
    return static_cast<std::size_t>(at - items.begin());
}

std::uint64_t SliceAnswer::missing_bytes(std::size_t from, std::uint32_t last) const {
    std::uint64_t bytes = 0;
    for (std::size_t k = from; k < items.size() && *items[k].uid <= last; ++k)
        if (needed[k])
            bytes += items[k].rfc822_size.value_or(0);
    return bytes;
}

SliceAnswer sort_slice_answer(std::vector<protocol::FetchItem> items, UidSpan slice,
                              std::uint64_t text_cap) {
    std::erase_if(items, [&](const protocol::FetchItem& item) {
        const bool answers = item.envelope || item.header || item.internal_date;
        return !answers || !item.uid || *item.uid < slice.first || *item.uid > slice.second;
    });
    // Servers answer in UID order nearly always: a sorted answer is left as
    // it is, instead of moving every item (some 500 bytes each) through the
    // sort's buffer.
    const auto by_uid = [](const protocol::FetchItem& a, const protocol::FetchItem& b) {
        return *a.uid < *b.uid;
    };
    if (!std::is_sorted(items.begin(), items.end(), by_uid))
        std::stable_sort(items.begin(), items.end(), by_uid);
    SliceAnswer answer;
    // The bodies that came whole move out of their items; a cut one is kept
    // as the start that its rest completes.
    answer.texts.resize(items.size());
    answer.needed.assign(items.size(), false);
    answer.starts.resize(items.size());
    for (std::size_t k = 0; k < items.size(); ++k) {
        protocol::FetchItem& item = items[k];
        if (protocol::text_is_whole(item, text_cap)) {
            answer.texts[k] = std::move(item.body);
        } else {
            answer.needed[k] = true;
            if (item.body && !item.body->empty())
                answer.starts[k] = std::move(item.body);
        }
        item.body.reset();
        item.text_from.reset();
    }
    answer.items = std::move(items);
    return answer;
}

namespace {

// Where every body lacking in `batch` was cut, when that is one place for
// all of them, and the most bytes any of them can have after it (by the
// sizes the server gave): then only their rests need to be asked for.
std::optional<protocol::BodyRest> common_cut(const SliceAnswer& answer, UidSpan batch) {
    std::optional<std::uint64_t> origin;
    std::uint64_t longest = 0;
    for (std::size_t k = answer.index_of(batch.first);
         k < answer.items.size() && *answer.items[k].uid <= batch.second; ++k) {
        if (!answer.needed[k])
            continue;
        const auto& start = answer.starts[k];
        const auto& size = answer.items[k].rfc822_size;
        if (!start || !size || (origin && *origin != start->size()))
            return std::nullopt;
        origin = start->size();
        longest = std::max(longest, *size);
    }
    if (!origin)
        return std::nullopt;
    return protocol::BodyRest{*origin, longest};
}

} // namespace

BodyBatches::BodyBatches(protocol::ImapSession& session, std::string mailbox, SliceAnswer& answer,
                         std::vector<UidSpan> batches)
    : session_(session), mailbox_(std::move(mailbox)), answer_(answer),
      batches_(std::move(batches)) {}

asio::awaitable<BodyBatches::Request> BodyBatches::send(std::size_t k) {
    const UidSpan batch = batches_[k];
    const std::vector<protocol::FetchItem>& items = answer_.items;
    Request request;
    request.rest = common_cut(answer_, batch);
    // Only the messages of the batch that lack their bodies are asked for.
    std::vector<std::uint32_t> uids;
    for (std::size_t i = answer_.index_of(batch.first);
         i < items.size() && *items[i].uid <= batch.second; ++i)
        if (answer_.needed[i])
            uids.push_back(*items[i].uid);
    auto sent = co_await session_.send_bodies(mailbox_, uids, request.rest);
    if (sent)
        request.sent.emplace(std::move(*sent));
    co_return request;
}

asio::awaitable<std::uint64_t> BodyBatches::fetch(std::size_t k) {
    const UidSpan batch = batches_[k];
    std::vector<protocol::FetchItem>& items = answer_.items;
    // Awaited apart: g++ 12 frees the result of an await inside a
    // conditional expression before it is read.
    std::optional<Request> request = std::exchange(next_, std::nullopt);
    if (!request)
        request = co_await send(k);
    if (k + 1 < batches_.size())
        next_ = co_await send(k + 1);
    std::unordered_map<std::uint32_t, Bytes> bodies;
    if (request->sent) {
        auto fetched = co_await session_.receive_bodies(std::move(*request->sent));
        if (fetched)
            for (auto& [uid, bytes] : *fetched)
                bodies.emplace(uid, std::move(bytes));
    }
    std::uint64_t bytes = 0;
    for (std::size_t i = answer_.index_of(batch.first);
         i < items.size() && *items[i].uid <= batch.second; ++i) {
        if (!answer_.needed[i])
            continue;
        const std::uint32_t uid = *items[i].uid;
        std::optional<Bytes> start = std::exchange(answer_.starts[i], std::nullopt);
        if (auto it = bodies.find(uid); it != bodies.end()) {
            if (request->rest) {
                // The rest came with room for its start: the start goes in
                // front of it in its block, instead of the rest, up to
                // megabytes, being copied after the start into a new one.
                Bytes& rest = it->second;
                rest.insert(rest.begin(), start->begin(), start->end());
                answer_.texts[i] = std::move(rest);
            } else {
                answer_.texts[i] = std::move(it->second);
            }
        } else if (auto one = co_await session_.fetch_body_text(mailbox_, uid)) {
            // Asked for by itself, it is read after the answer to the next
            // batch's request, which waits for it.
            answer_.texts[i] = std::move(*one);
        }
        if (answer_.texts[i]) {
            answer_.needed[i] = false;
            bytes += answer_.texts[i]->size();
        }
    }
    co_return bytes;
}

SliceJob slice_part(std::shared_ptr<FolderRun> folder, SliceAnswer& answer, std::size_t from,
                    std::size_t to, std::uint32_t last) {
    SliceJob job;
    job.folder = std::move(folder);
    job.last = last;
    job.unread = true;
    if (from == 0 && to == answer.items.size()) {
        // The whole answer, as a slice of small messages always is: its
        // lists go over as they are, instead of each item (some 500 bytes)
        // being moved into a new list, whose pages were touched for the
        // first time.
        job.items = std::move(answer.items);
        job.texts = std::move(answer.texts);
        answer.items.clear();
        answer.texts.clear();
        answer.needed.clear();
        answer.starts.clear();
        return job;
    }
    const auto first = static_cast<std::ptrdiff_t>(from);
    const auto end = static_cast<std::ptrdiff_t>(to);
    job.items.assign(std::make_move_iterator(answer.items.begin() + first),
                     std::make_move_iterator(answer.items.begin() + end));
    job.texts.assign(std::make_move_iterator(answer.texts.begin() + first),
                     std::make_move_iterator(answer.texts.begin() + end));
    // The starts of bodies that never came go with the slice's rest.
    for (auto k = first; k < end; ++k)
        answer.starts[static_cast<std::size_t>(k)].reset();
    return job;
}

} // namespace orvan::sync
