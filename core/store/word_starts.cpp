#include "store/word_starts.hpp"

#include "common/utf.hpp"
#include "store/tokenize.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdint>

namespace orvan::store {

namespace {

constexpr int char_index(char c) {
    if (c >= 'a' && c <= 'z')
        return c - 'a';
    if (c >= '0' && c <= '9')
        return 26 + (c - '0');
    return -1;
}

char index_char(std::size_t i) {
    return i < 26 ? char('a' + i) : char('0' + (i - 26));
}

// The index of each byte as an ASCII letter (folded) or digit; -1 for any
// other byte.
constexpr std::array<std::int8_t, 256> kFoldedIndex = [] {
    std::array<std::int8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        const char lower = c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c);
        table[std::size_t(c)] = std::int8_t(char_index(lower));
    }
    return table;
}();

int folded_index(char c) {
    return kFoldedIndex[static_cast<unsigned char>(c)];
}

int note_word(void* context, int, const char* token, int size, int, int) {
    if (size < 2)
        return SQLITE_OK;
    // The breaker's words are folded to lower case: the upper-case letters
    // the set also takes never come.
    static_cast<WordStartSet*>(context)->add(token[0], token[1]);
    return SQLITE_OK;
}

// The starts the word breaker finds in a text where a word with an ASCII
// start begins only at an ASCII letter or digit that follows none (or opens
// the text). That holds for an ASCII text, of which the word breaker takes
// the runs of ASCII letters and digits, lower-cased, as its words; and for
// index words as message_fts_tokens makes them, whose ASCII words stand
// apart (no other character touches one) and whose Chinese words begin with
// no ASCII character. Reading them so costs a small part of what the word
// breaker does, which is about as much as making the index words.
void note_ascii_starts(std::string_view text, WordStartSet& seen) {
    bool in_word = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (folded_index(text[i]) < 0) {
            in_word = false;
            continue;
        }
        if (!in_word && i + 1 < text.size())
            seen.add(text[i], text[i + 1]);
        in_word = true;
    }
}

// Characters the word breaker never folds into an ASCII letter or digit:
// Chinese, Japanese and Korean ones and the punctuation written with them.
// Folding keeps a character in its script (case, and accents taken off
// Latin letters), and the full-width letters and digits are left out.
bool never_ascii(char32_t cp) {
    return is_cjk_char(cp) || (cp >= 0x2000 && cp <= 0x206F) || (cp >= 0x3000 && cp <= 0x303F) ||
           (cp >= 0xFF00 && cp <= 0xFF0F) || (cp >= 0xFF1A && cp <= 0xFF20) ||
           (cp >= 0xFF3B && cp <= 0xFF40) || (cp >= 0xFF5B && cp <= 0xFF65);
}

bool is_ascii(std::string_view text) {
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

} // namespace

void WordStartSet::add(char first, char second) {
    const int a = folded_index(first), b = folded_index(second);
    if (a < 0 || b < 0)
        return;
    const std::size_t bit = std::size_t(a) * kChars + std::size_t(b);
    bits_[bit / 64] |= std::uint64_t(1) << (bit % 64);
}

std::string WordStartSet::text() const {
    // A row has a hundred starts or more: the text is sized once and
    // written in place rather than grown a character at a time.
    std::size_t count = 0;
    for (std::uint64_t word : bits_)
        count += std::size_t(std::popcount(word));
    std::string out(count * 3, ' ');
    char* at = out.data();
    for (std::size_t w = 0; w < bits_.size(); ++w) {
        for (std::uint64_t left = bits_[w]; left != 0; left &= left - 1) {
            const std::size_t bit = w * 64 + std::size_t(std::countr_zero(left));
            at[0] = index_char(bit / kChars);
            at[1] = index_char(bit % kChars);
            at += 3;
        }
    }
    return out;
}

struct WordStarts::Breaker {
    fts5_tokenizer calls{};
    Fts5Tokenizer* instance = nullptr;

    // The starts the word breaker finds in `text`. No word goes on across an
    // ASCII character other than a letter or digit, so the pieces between
    // them are taken one by one: an ASCII piece is one word, and a piece
    // with neither an ASCII letter or digit nor a character that may fold
    // into one begins no word with an ASCII start. Only the other pieces
    // (Latin letters with accents, an ASCII word touching Chinese text) need
    // the word breaker, which costs some hundred instructions a character.
    void note_starts(std::string_view text, WordStartSet& seen) const {
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t end = pos;
            bool ascii = true, inert = true;
            while (end < text.size()) {
                const auto byte = static_cast<unsigned char>(text[end]);
                if (byte < 0x80) {
                    if (kFoldedIndex[byte] < 0)
                        break;
                    inert = false;
                    ++end;
                    continue;
                }
                ascii = false;
                const char32_t cp = next_utf8(text, end);
                inert = inert && never_ascii(cp);
            }
            const std::string_view piece = text.substr(pos, end - pos);
            if (ascii) {
                note_ascii_starts(piece, seen);
            } else if (!inert) {
                // The word breaker takes an int length; a value in a row is
                // far shorter than that can count.
                const int size = int(std::min<std::size_t>(piece.size(), INT_MAX));
                (void)calls.xTokenize(instance, &seen, FTS5_TOKENIZE_DOCUMENT, piece.data(), size,
                                      note_word);
            }
            pos = end + 1; // past the ASCII separator
        }
    }
};

DbResult<std::unique_ptr<WordStarts>> WordStarts::create(sqlite3* db) {
    // The engine hands out its full-text interface only as a pointer bound
    // to this statement.
    fts5_api* api = nullptr;
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_bind_pointer(stmt, 1, &api, "fts5_api_ptr", nullptr);
        if (rc == SQLITE_OK)
            rc = sqlite3_step(stmt) == SQLITE_ROW ? SQLITE_OK : sqlite3_errcode(db);
    }
    sqlite3_finalize(stmt);
    if (rc != SQLITE_OK || !api)
        return std::unexpected(DbError::engine(rc == SQLITE_OK ? SQLITE_ERROR : rc,
                                               "the engine has no full-text interface"));
    auto breaker = std::make_unique<Breaker>();
    void* user_data = nullptr;
    rc = api->xFindTokenizer(api, "unicode61", &user_data, &breaker->calls);
    if (rc == SQLITE_OK)
        rc = breaker->calls.xCreate(user_data, nullptr, 0, &breaker->instance);
    if (rc != SQLITE_OK)
        return std::unexpected(DbError::engine(rc, "the full-text word breaker is missing"));
    return std::unique_ptr<WordStarts>(new WordStarts(std::move(breaker)));
}

WordStarts::WordStarts(std::unique_ptr<Breaker> breaker) : breaker_(std::move(breaker)) {}

WordStarts::~WordStarts() {
    if (breaker_->instance)
        breaker_->calls.xDelete(breaker_->instance);
}

std::string WordStarts::of_row(std::string_view subject, std::string_view snippet,
                               std::string_view index_words, Words words) const {
    WordStartSet seen;
    if (words == Words::Made)
        note_ascii_starts(index_words, seen);
    else
        breaker_->note_starts(index_words, seen);
    return of_row(subject, snippet, seen);
}

std::string WordStarts::of_row(std::string_view subject, std::string_view snippet,
                               const WordStartSet& index_word_starts) const {
    WordStartSet seen = index_word_starts;
    for (std::string_view field : {subject, snippet}) {
        if (is_ascii(field))
            note_ascii_starts(field, seen);
        else
            breaker_->note_starts(field, seen);
    }
    return seen.text();
}

bool is_word_start(std::string_view start) {
    return start.size() == 2 && char_index(start[0]) >= 0 && char_index(start[1]) >= 0;
}

} // namespace orvan::store
