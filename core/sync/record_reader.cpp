#include "sync/record_reader.hpp"

#include "mail/pgp_mail.hpp"
#include "store/tokenize.hpp"
#include "sync/message_record.hpp"

#include <asio/post.hpp>

#include <future>

namespace orvan::sync {

Prepared RecordReader::read(const FolderMarks& folder, const protocol::FetchItem& item,
                            const std::optional<Bytes>& text) const {
    Prepared p;
    read_into(p, folder, item, text);
    return p;
}

void RecordReader::read_into(Prepared& p, const FolderMarks& folder,
                             const protocol::FetchItem& item,
                             const std::optional<Bytes>& text) const {
    std::optional<mail::MessageContent> content;
    if (text)
        content = read_fetched_content(item, *text);
    // The body text moves into the record; the rest of the content is
    // still read below.
    std::string body_text = content ? std::move(content->text) : std::string();
    fill_message_from_fetch(p.record, ctx_.account_id, folder.folder_id, folder.uidvalidity, item,
                            content, std::move(body_text));
    p.has_body = content.has_value();
    // What the full-text index takes of the message is made here too, away
    // from the store.
    store::NewMessage& r = p.record;
    if (r.snippet_text.empty())
        r.snippet_text = store::make_snippet(r.body_text);
    r.fts_tokens = store::message_fts_tokens(r.subject.value_or(""), r.from_text, r.recipients,
                                             r.body_text, r.fts_token_starts.emplace());
    r.norm_subject = store::normalize_subject(r.subject.value_or(""));
    if (content) {
        if (ctx_.write_blob && content->html)
            p.html = std::move(content->html);
        p.attachments = std::move(content->attachments);
        const std::string_view header = item.header ? as_text(*item.header) : std::string_view();
        if (ctx_.write_blob && mail::is_openpgp_message(header, r.body_text)) {
            p.raw.emplace(header);
            p.raw->append(as_text(*text));
        }
    }
}

bool RecordReader::write_blobs(Prepared& p) const {
    // Writes `content` and names it in `ref`; a failed write leaves no name.
    auto write = [&](std::optional<std::string>& content, std::optional<std::string>& ref) {
        if (!content)
            return false;
        auto written = ctx_.write_blob(ctx_.account_id, as_bytes(*content));
        content.reset();
        if (!written)
            return false;
        ref = std::move(*written);
        return true;
    };
    const bool html = write(p.html, p.record.body_html_ref);
    const bool raw = write(p.raw, p.record.raw_ref);
    return html || raw;
}

void RecordReader::read_slice(SliceJob& job) const {
    const std::size_t count = job.items.size();
    const std::size_t half = count >= kReadInHalvesFrom ? count / 2 : count;
    // Each half fills its own part of the slice's list, where the records
    // stay: moving a record (some thirty texts) into the list, and the
    // second half's once more, was a good part of reading a small message.
    job.prepared.clear();
    job.prepared.resize(count);
    ReadCount first, second;
    try {
        std::packaged_task<ReadCount()> read_second(
            [&] { return read_messages(job, half, count); });
        std::future<ReadCount> second_read = read_second.get_future();
        if (half < count)
            asio::post(aid_thread_, [&] { read_second(); });
        else
            read_second(); // an empty range
        // The second half uses the job and this frame: it ends before they do.
        struct WaitFor {
            std::future<ReadCount>& read;
            ~WaitFor() {
                if (read.valid())
                    read.wait();
            }
        } wait_for{second_read};
        first = read_messages(job, 0, half);
        // Throws what the second half threw.
        second = second_read.get();
    } catch (...) {
        job.prepared.clear();
        throw;
    }
    job.blobs_written = first.blobs || job.blobs_written;
    // Messages after one a cancel stopped at are not stored.
    if (first.done == half) {
        job.blobs_written = second.blobs || job.blobs_written;
        job.prepared.resize(half + second.done);
    } else {
        job.prepared.resize(first.done);
    }
    job.start_flush(ctx_.flush_blobs);
    job.finish_preparing(job.items.size());
    job.items.clear();
    job.texts.clear();
    job.unread = false;
}

RecordReader::ReadCount RecordReader::read_messages(SliceJob& job, std::size_t from,
                                                    std::size_t to) const {
    ReadCount read;
    for (std::size_t k = from; k < to; ++k) {
        if (ctx_.cancelled())
            break; // the store loop stops at the same message
        Prepared& p = job.prepared[k];
        read_into(p, job.folder->marks, job.items[k], job.texts[k]);
        job.texts[k].reset();
        read.blobs = write_blobs(p) || read.blobs;
        ++read.done;
    }
    return read;
}

} // namespace orvan::sync
