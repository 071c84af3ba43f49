#pragma once

// The starts of the words a message row has in the full-text index: the
// first two characters of each word that begins with two ASCII letters or
// digits. A search typed two letters at a time asks for every word with such
// a start; the index answers it by merging the lists of all those words (a
// few hundred for a common start, over most messages), while a small index
// of each row's starts answers it with one list of row ids.
//
// The starts are those of the words the full-text index itself makes of the
// row's indexed fields with its own word breaker (read directly where the
// text is such that the result is the same), so that asking the small index
// for a start finds exactly the rows the full-text index finds for that
// start followed by anything.

#include "store/error.hpp"

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;

namespace orvan::store {

// Word starts, one bit for each pair of ASCII lower-case letters or digits.
class WordStartSet {
public:
    // The start of a word beginning with these two bytes: ASCII letters
    // (either case) or digits; any other pair begins no word of the index.
    void add(char first, char second);
    // "ab ta ", in ascending order.
    std::string text() const;
    bool operator==(const WordStartSet&) const = default;

private:
    static constexpr std::size_t kChars = 36; // a-z, 0-9
    std::array<std::uint64_t, (kChars * kChars + 63) / 64> bits_{};
};

class WordStarts {
public:
    // The full-text index's word breaker ("unicode61" with its defaults),
    // taken from the engine through the connection.
    static DbResult<std::unique_ptr<WordStarts>> create(sqlite3* db);
    ~WordStarts();
    WordStarts(const WordStarts&) = delete;
    WordStarts& operator=(const WordStarts&) = delete;

    // What the index words of a row are: as message_fts_tokens made them
    // (ASCII words and Chinese ones, apart, each after one blank), or kept
    // in the row by an older release and so of any form.
    enum class Words { Made, Kept };

    // The distinct starts of the words of the three indexed fields, in
    // ascending order, each followed by one blank ("ab ta ").
    std::string of_row(std::string_view subject, std::string_view snippet,
                       std::string_view index_words, Words words) const;
    // The same for index words whose starts were noted as they were made
    // (message_fts_tokens): only the two short fields are read.
    std::string of_row(std::string_view subject, std::string_view snippet,
                       const WordStartSet& index_word_starts) const;

private:
    struct Breaker;
    explicit WordStarts(std::unique_ptr<Breaker> breaker);
    std::unique_ptr<Breaker> breaker_;
};

// Whether `start` is two ASCII lower-case letters or digits: what a start of
// the small index is, and what a search term must be to be answered by it.
bool is_word_start(std::string_view start);

} // namespace orvan::store
