#include "sync/record_reader.hpp"

#include "mail/pgp_mail.hpp"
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
    // Set field by field: a field added to the struct starts empty instead
    // of being missed by an aggregate's list (which GCC warns of).
    Prepared p;
    p.record = new_message_from_fetch(ctx_.account_id, folder.folder_id, folder.uidvalidity, item,
                                      content);
    p.has_body = content.has_value();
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
        const std::string_view header = item.header ? as_text(*item.header) : std::string_view();
        if (ctx_.write_blob && mail::is_openpgp_message(header, r.body_text)) {
            p.raw.emplace(header);
            p.raw->append(as_text(*text));
        }
    }
    return p;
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
        blobs = write_blobs(out.back()) || blobs;
    }
    return blobs;
}

} // namespace orvan::sync
