/*
 * Rewrites message bodies that were stored badly and keeps the marker that separates them from
 * later rows. Both repairs follow one path: test the marker, list the candidates, rewrite them one
 * by one, then set the marker through finish. A failed read or write returns before finish, so the
 * marker stays unset and the pass runs again at the next opening.
 */
#include "api/body_repairs.hpp"

#include "mail/attachments.hpp"
#include "mail/body.hpp"
#include "mail/html_text.hpp"
#include "mail/text_util.hpp"
#include "store/messages.hpp"
#include "store/meta.hpp"
#include "store/open.hpp"

#include <charconv>
#include <cstdint>
#include <iostream>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace orvan::api {

namespace {

constexpr const char* kRawMimeMarker = "legacy_body_reparse";
// repair_pending compares for equality, so changing this value makes the repair run again on
// stores marked with an earlier one.
constexpr const char* kRawMimeDone = "v3";
constexpr const char* kReadByHeaderMarker = "bodies_read_by_header_from";
constexpr const char* kCssMarker = "css_residue";
constexpr const char* kCssDone = "v1";

// True when the repair still has to run; a marker that cannot be read skips
// it, so a damaged meta table never rewrites bodies on every start.
bool repair_pending(store::Database& db, const char* key, const char* done) {
    auto marker = store::get_meta(db, key);
    return marker && (!*marker || **marker != done);
}

void finish(store::Database& db, const char* key, const char* done, std::int64_t count,
            const char* log_text) {
    // The marker comes after the rewrites, so an interrupted pass is not taken for a finished one.
    if (!store::set_meta(db, key, done))
        return;
    (void)store::checkpoint_wal(db);
    if (count > 0)
        std::cerr << log_text << count << " 封\n";
}

void repair_raw_mime_bodies(store::Database& db) {
    if (!repair_pending(db, kRawMimeMarker, kRawMimeDone))
        return;
    auto candidates = store::list_full_bodies_where(db, 64, mail::looks_like_raw_mime);
    if (!candidates)
        return;
    std::int64_t count = 0;
    for (const std::int64_t id : *candidates) {
        auto body = store::get_message_body_text(db, id);
        if (!body || !*body)
            return;
        const std::string& old_body = **body;
        auto repaired = mail::repair_raw_body(old_body);
        // Leaves the body alone when the result still looks like source and has not shrunk below
        // half: from 1000 bytes, 500 is skipped and 499 is stored.
        if (mail::looks_like_raw_mime(repaired.text) && repaired.text.size() >= old_body.size() / 2)
            continue;
        // Text that only looks like MIME source (a newsletter of dash lines)
        // repairs to nothing: the stored text is the body.
        if (mail::trim(repaired.text).empty())
            continue;
        if (!store::store_message_body(db, id, repaired.text))
            return;
        // Tested on the old text, because the repaired one no longer contains the MIME parts.
        if (mail::has_attachments(old_body))
            (void)store::set_message_has_attachments(db, id);
        ++count;
    }
    finish(db, kRawMimeMarker, kRawMimeDone, count, "orvan: 存量 MIME 源文正文迁移完成 ");
}

void repair_css_residue_bodies(store::Database& db) {
    if (!repair_pending(db, kCssMarker, kCssDone))
        return;
    auto candidates = store::list_full_bodies_where(db, 24, mail::looks_like_css_residue);
    if (!candidates)
        return;
    std::int64_t count = 0;
    for (const std::int64_t id : *candidates) {
        auto body = store::get_message_body_text(db, id);
        if (!body || !*body)
            return;
        const std::string& old_body = **body;
        auto cleaned = mail::strip_css_residue(old_body);
        // Any shortening is kept, even if some residue remains: 800 bytes cut to 650 are stored,
        // while 800 still at 800 and still matching are skipped.
        if (cleaned.size() < old_body.size() || !mail::looks_like_css_residue(cleaned)) {
            if (!store::store_message_body(db, id, cleaned))
                return;
            ++count;
        }
    }
    finish(db, kCssMarker, kCssDone, count, "orvan: 存量 CSS 残留正文清洗完成 ");
}

// Rows stored from now on are read from their declared structure.
void mark_bodies_read_by_header(store::Database& db) {
    auto marker = store::get_meta(db, kReadByHeaderMarker);
    // An existing marker must stay as it is; moving it up would count rows already read by header
    // as old ones.
    if (!marker || *marker)
        return;
    auto next = store::next_message_id(db);
    if (next)
        (void)store::set_meta(db, kReadByHeaderMarker, std::to_string(*next));
}

} // namespace

void run_body_migrations(store::Database& db) {
    // Runs first, so the CSS pass lists its candidates from bodies already taken out of their MIME
    // source.
    repair_raw_mime_bodies(db);
    repair_css_residue_bodies(db);
    mark_bodies_read_by_header(db);
}

std::int64_t first_body_read_by_header(store::Database& db) {
    constexpr std::int64_t kEveryRow = std::numeric_limits<std::int64_t>::max();
    auto marker = store::get_meta(db, kReadByHeaderMarker);
    if (!marker)
        return kEveryRow;
    if (!*marker)
        return 0;
    std::int64_t id = 0;
    auto [end, error] =
        std::from_chars((*marker)->data(), (*marker)->data() + (*marker)->size(), id);
    // The whole text must be a number: "42" gives 42, while "42x" gives the largest id and leaves
    // the repair on for the rows.
    return error == std::errc() && end == (*marker)->data() + (*marker)->size() ? id : kEveryRow;
}

} // namespace orvan::api
