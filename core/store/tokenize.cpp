#include "store/tokenize.hpp"

#include "common/utf.hpp"
#include "store/text_util.hpp"
#include "store/word_starts.hpp"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/uversion.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

namespace orvan::store {

namespace {

bool is_word_char(char32_t cp) {
    return (cp >= 'a' && cp <= 'z') || (cp >= 'A' && cp <= 'Z') || (cp >= '0' && cp <= '9');
}

std::string to_utf8(std::u32string_view chars) {
    std::string out;
    out.reserve(chars.size() * 3);
    for (char32_t cp : chars)
        append_utf8(out, cp);
    return out;
}

// The process-wide word segmenter, built on first use. ICU break iterators
// keep per-text state, so each thread works on its own clone of it.
const icu::BreakIterator& segmenter_prototype() {
    static std::unique_ptr<icu::BreakIterator> prototype;
    static std::once_flag once;
    std::call_once(once, [] {
        UErrorCode status = U_ZERO_ERROR;
        prototype.reset(icu::BreakIterator::createWordInstance(icu::Locale("zh"), status));
        if (U_FAILURE(status) || !prototype) {
            // ICU's data is part of the installation; without it no text can
            // be indexed at all.
            std::fprintf(stderr, "orvan: the word segmenter cannot be built: %s\n",
                         u_errorName(status));
            std::abort();
        }
    });
    return *prototype;
}

icu::BreakIterator& thread_segmenter() {
    thread_local std::unique_ptr<icu::BreakIterator> local(segmenter_prototype().clone());
    return *local;
}

// Hands each word the segmenter finds in RUN to EMIT, as the index in RUN
// of its first character and of the character after it.
template <class Emit> void for_each_segment(std::u32string_view run, Emit&& emit) {
    const icu::UnicodeString text = icu::UnicodeString::fromUTF32(
        reinterpret_cast<const UChar32*>(run.data()), static_cast<int32_t>(run.size()));
    icu::BreakIterator& it = thread_segmenter();
    it.setText(text);
    // The segmenter counts UTF-16 units, two for a character from U+10000;
    // its boundaries only grow, so one walk along RUN finds them all.
    std::size_t index = 0;
    int32_t unit = 0;
    const auto index_at = [&](int32_t boundary) {
        while (unit < boundary && index < run.size())
            unit += run[index++] >= 0x10000 ? 2 : 1;
        return index;
    };
    int32_t start = it.first();
    for (int32_t end = it.next(); end != icu::BreakIterator::DONE; start = end, end = it.next())
        if (end > start) {
            const std::size_t from = index_at(start);
            emit(from, index_at(end));
        }
    // Drop the iterator's reference to the local text.
    it.setText(icu::UnicodeString());
}

std::vector<std::string> segment_words(std::u32string_view run) {
    std::vector<std::string> words;
    for_each_segment(run, [&](std::size_t from, std::size_t to) {
        words.push_back(to_utf8(run.substr(from, to - from)));
    });
    return words;
}

} // namespace

bool is_cjk_char(char32_t cp) {
    return (cp >= 0x3040 && cp <= 0x30FF) || (cp >= 0x3400 && cp <= 0x4DBF) ||
           (cp >= 0x4E00 && cp <= 0x9FFF) || (cp >= 0xF900 && cp <= 0xFAFF) ||
           (cp >= 0xAC00 && cp <= 0xD7AF) || (cp >= 0x20000 && cp <= 0x2A6DF);
}

TokenList tokenize_text(std::string_view text, RunHandler handler) {
    TokenList tokens;
    std::string word;
    std::u32string run;
    std::size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = next_utf8(text, pos);
        if (is_cjk_char(cp)) {
            if (!word.empty()) {
                tokens.push_back(std::move(word));
                word.clear();
            }
            run.push_back(cp);
            continue;
        }
        if (!run.empty())
            handler(tokens, run);
        if (is_word_char(cp)) {
            word.push_back(cp >= 'A' && cp <= 'Z' ? char(cp - 'A' + 'a') : char(cp));
        } else if (!word.empty()) {
            tokens.push_back(std::move(word));
            word.clear();
        }
    }
    handler(tokens, run);
    if (!word.empty())
        tokens.push_back(std::move(word));
    return tokens;
}

void push_char_bigrams(TokenList& tokens, std::u32string_view chars) {
    for (std::size_t i = 0; i + 1 < chars.size(); ++i)
        tokens.push_back(to_utf8(chars.substr(i, 2)));
}

void segment_cjk_run(TokenList& tokens, std::u32string& run) {
    if (run.empty())
        return;
    for (const std::string& word : segment_words(run)) {
        std::string_view trimmed = trim_unicode_space(word);
        if (!trimmed.empty())
            tokens.emplace_back(trimmed);
    }
    push_char_bigrams(tokens, run);
    run.clear();
}

void query_cjk_terms(TokenList& tokens, std::u32string& run) {
    if (run.empty())
        return;
    if (run.size() == 1)
        tokens.push_back(to_utf8(run));
    else
        push_char_bigrams(tokens, run);
    run.clear();
}

namespace {

// What segment_cjk_run gives for RUN, each word and pair appended to OUT
// after a space when OUT is not empty, without a string made for each on
// the way: a sync words every Chinese message it stores. The run holds only
// Chinese characters, none of them a space, so no word needs trimming.
// RUN_TEXT is the run as the text wrote it, from which each word and pair
// is copied instead of being encoded again.
void append_cjk_words(std::string& out, std::u32string& run, std::string_view run_text) {
    if (run.empty())
        return;
    auto separate = [&] {
        if (!out.empty())
            out += ' ';
    };
    // Every Chinese character is at U+0800 or above: three bytes of UTF-8,
    // four from U+10000, as the decoder took them from the text.
    const auto bytes = [](char32_t cp) -> std::size_t { return cp < 0x10000 ? 3 : 4; };
    // Each word is copied from the text too, its place found by one walk
    // along the run as the words come.
    std::size_t index = 0, byte = 0;
    const auto byte_at = [&](std::size_t to) {
        while (index < to)
            byte += bytes(run[index++]);
        return byte;
    };
    for_each_segment(run, [&](std::size_t from, std::size_t to) {
        separate();
        const std::size_t first = byte_at(from);
        out.append(run_text.substr(first, byte_at(to) - first));
    });
    std::size_t at = 0;
    for (std::size_t i = 0; i + 1 < run.size(); ++i) {
        separate();
        out.append(run_text.substr(at, bytes(run[i]) + bytes(run[i + 1])));
        at += bytes(run[i]);
    }
    run.clear();
}

// The words tokenize_text finds in TEXT with segment_cjk_run, each appended
// to OUT after a space when OUT is not empty. A sync indexes every message
// it stores: Latin words go straight into OUT instead of into a list of
// strings joined afterwards, and runs of ASCII bytes, most of a Latin text,
// are taken a word at a time without the UTF-8 decoder.
// With STARTS, each ASCII word's start is noted there as it goes in; the
// Chinese words begin with no ASCII character.
void append_index_words(std::string& out, std::string_view text, WordStartSet* starts) {
    std::u32string run;
    std::size_t run_start = 0, run_end = 0; // where the run stands in TEXT
    auto flush_run = [&] {
        append_cjk_words(out, run, text.substr(run_start, run_end - run_start));
    };
    const auto byte_at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (byte_at(pos) < 0x80) {
            // No ASCII character is Chinese: a run waiting for its words
            // ends here, as at any other character.
            if (!run.empty())
                flush_run();
            while (pos < text.size() && byte_at(pos) < 0x80) {
                if (!is_word_char(byte_at(pos))) {
                    ++pos;
                    continue;
                }
                std::size_t end = pos + 1;
                while (end < text.size() && is_word_char(byte_at(end)))
                    ++end;
                if (!out.empty())
                    out += ' ';
                const std::size_t at = out.size();
                out.append(text.substr(pos, end - pos));
                for (std::size_t i = at; i < out.size(); ++i)
                    if (out[i] >= 'A' && out[i] <= 'Z')
                        out[i] = char(out[i] - 'A' + 'a');
                if (starts && end - pos >= 2)
                    starts->add(out[at], out[at + 1]);
                pos = end;
            }
            continue;
        }
        // Outside ASCII only Chinese characters make words, and no word
        // goes on across one: a word ends at the ASCII byte before it.
        const std::size_t start = pos;
        const char32_t cp = next_utf8(text, pos);
        if (is_cjk_char(cp)) {
            if (run.empty())
                run_start = start;
            run.push_back(cp);
            run_end = pos;
        } else if (!run.empty()) {
            flush_run();
        }
    }
    flush_run();
}

std::string index_words(std::string_view subject, std::string_view from_text,
                        std::string_view recipients, std::string_view body_text,
                        WordStartSet* starts) {
    std::string out;
    out.reserve(subject.size() + from_text.size() + recipients.size() + body_text.size());
    for (std::string_view field : {subject, from_text, recipients, body_text})
        append_index_words(out, field, starts);
    // The text waits with its record until the store takes it, a sync's
    // thousand or so records at once: room left unused (up to half of it
    // after Chinese text doubled it) would be held all that time.
    if (out.capacity() - out.size() > out.size() / 4)
        out.shrink_to_fit();
    return out;
}

} // namespace

std::string message_fts_tokens(std::string_view subject, std::string_view from_text,
                               std::string_view recipients, std::string_view body_text) {
    return index_words(subject, from_text, recipients, body_text, nullptr);
}

std::string message_fts_tokens(std::string_view subject, std::string_view from_text,
                               std::string_view recipients, std::string_view body_text,
                               WordStartSet& starts) {
    return index_words(subject, from_text, recipients, body_text, &starts);
}

std::string index_words_maker() {
    // Raise the number when message_fts_tokens words any text differently.
    constexpr int kRules = 1;
    UVersionInfo version;
    u_getVersion(version);
    char icu[U_MAX_VERSION_STRING_LENGTH];
    u_versionToString(version, icu);
    return "words " + std::to_string(kRules) + ", ICU " + icu;
}

std::optional<std::string> build_fts_query(std::string_view text) {
    TokenList tokens = tokenize_text(text, query_cjk_terms);
    if (tokens.empty())
        return std::nullopt;
    std::string out;
    for (const std::string& token : tokens) {
        if (!out.empty())
            out += " AND ";
        bool ascii = true;
        for (unsigned char c : token)
            ascii = ascii && c < 0x80;
        out += '"';
        out += token;
        out += '"';
        if (ascii)
            out += '*';
    }
    return out;
}

namespace {

// The ASCII spaces of a snippet: the blank and the tab, line and page
// breaks between '\t' and '\r'.
bool is_ascii_space(unsigned char byte) {
    return byte == ' ' || (byte >= '\t' && byte <= '\r');
}

// An ASCII byte that is no space in a snippet: printable or a control
// other than the blanks and line breaks.
bool is_ascii_non_space(unsigned char byte) {
    return byte < 0x80 && !is_ascii_space(byte);
}

} // namespace

std::string make_snippet(std::string_view text) {
    std::string out;
    // Room at once for a snippet of ASCII, the most common; one of other
    // characters grows from there. No more: the snippet waits with its
    // record, a sync's thousands of them, until the store takes it.
    out.reserve(std::min(text.size(), kSnippetChars) + sizeof("…"));
    std::size_t chars = 0;
    bool pending_space = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t start = pos;
        // Most of a body is ASCII: its bytes are taken as they are, without
        // the decoder and the table of Unicode spaces.
        const auto byte = static_cast<unsigned char>(text[pos]);
        const bool ascii = byte < 0x80;
        const char32_t cp = ascii ? (++pos, char32_t{byte}) : next_utf8(text, pos);
        if (ascii ? is_ascii_space(byte) : is_unicode_space(cp)) {
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) {
            if (chars == kSnippetChars) {
                out += "…";
                return out;
            }
            out += ' ';
            ++chars;
            pending_space = false;
        }
        if (chars == kSnippetChars) {
            out += "…";
            return out;
        }
        // Copy the character as it stands; an invalid byte was read as U+FFFD.
        if (ascii) {
            // With the ASCII bytes after it that are no space, up to the
            // limit, in one piece.
            while (pos < text.size() && chars + (pos - start) < kSnippetChars &&
                   is_ascii_non_space(static_cast<unsigned char>(text[pos])))
                ++pos;
            out.append(text.substr(start, pos - start));
            chars += pos - start;
            continue;
        }
        if (cp == 0xFFFD && pos - start == 1)
            append_utf8(out, cp);
        else
            out.append(text.substr(start, pos - start));
        ++chars;
    }
    return out;
}

} // namespace orvan::store
