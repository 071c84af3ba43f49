#include "sync/record_reader.hpp"

#include "store/tokenize.hpp"
#include "sync/message_record.hpp"

#include <asio/post.hpp>

#include <future>
#include <iterator>

namespace orvan::sync {

Prepared RecordReader::read(const FolderMarks& folder, const protocol::FetchItem& item,
                            const std::optional<Bytes>& text) const {
    std::optional<mail::MessageContent> content;
    if (text)
        content = read_fetched_content(item, *text);
    Prepared p{new_message_from_fetch(ctx_.account_id, folder.folder_id, folder.uidvalidity, item,
                                      content),
               {},
               content.has_value(),
               {}};
    // What the full-text index takes of the message is made here too, away
    // from the store.
    store::NewMessage& r = p.record;
    if (r.snippet_text.empty())
        r.snippet_text = store::make_snippet(r.body_text);
    r.fts_tokens =
        store::message_fts_tokens(r.subject.value_or(""), r.from_text, r.recipients, r.body_text);
    r.norm_subject = store::normalize_subject(r.subject.value_or(""));
    if (content) {
        if (ctx_.write_blob && content->html)
            p.html = std::move(content->html);
        p.attachments = std::move(content->attachments);
    }
    return p;
}

bool RecordReader::write_html(Prepared& p) const {
    if (!p.html)
        return false;
    auto ref = ctx_.write_blob(ctx_.account_id, as_bytes(*p.html));
    p.html.reset();
    if (!ref)
        return false;
    p.record.body_html_ref = std::move(*ref);
    return true;
}

void RecordReader::read_slice(SliceJob& job) const {
    const std::size_t count = job.items.size();
    const std::size_t half = count >= kReadInHalvesFrom ? count / 2 : count;
    std::vector<Prepared> second;
    std::packaged_task<bool()> read_second([&] { return read_messages(job, half, count, second); });
    std::future<bool> second_read = read_second.get_future();
    if (half < count)
        asio::post(aid_thread_, [&] { read_second(); });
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
    job.start_flush(ctx_.flush_blobs);
    job.finish_preparing(job.items.size());
    job.items.clear();
    job.texts.clear();
    job.unread = false;
}

bool RecordReader::read_messages(SliceJob& job, std::size_t from, std::size_t to,
                                 std::vector<Prepared>& out) const {
    bool blobs = false;
    out.reserve(out.size() + (to - from));
    for (std::size_t k = from; k < to; ++k) {
        if (ctx_.cancelled())
            break; // the store loop stops at the same message
        out.push_back(read(job.folder->marks, job.items[k], job.texts[k]));
        job.texts[k].reset();
        blobs = write_html(out.back()) || blobs;
    }
    return blobs;
}

} // namespace orvan::sync
