#pragma once

// Index text and search expressions for the full-text table. The unicode61
// tokenizer keeps a run of Chinese characters as one token, so the store
// splits text itself: ASCII words lower-cased, CJK runs into dictionary
// words plus neighbouring-character pairs.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvan::store {

class WordStartSet;

using TokenList = std::vector<std::string>;

// Turns the collected CJK run into tokens and empties it.
using RunHandler = void (*)(TokenList& tokens, std::u32string& run);

// True for the CJK ranges the index segments (kana, ideographs, Hangul
// syllables); CJK punctuation and full-width forms are not among them.
bool is_cjk_char(char32_t cp);

TokenList tokenize_text(std::string_view text, RunHandler handler);

// Index side: the segmenter's words, then the run's bigrams.
void segment_cjk_run(TokenList& tokens, std::u32string& run);

// Query side: bigrams only, or the single character of a one-character run.
void query_cjk_terms(TokenList& tokens, std::u32string& run);

void push_char_bigrams(TokenList& tokens, std::u32string_view chars);

// The index text of a message: the tokens of each field in this order,
// joined by single spaces.
// Rows no longer keep this text: the full-text triggers make it again from
// the row (SQL function orvan_fts_tokens) to take the row's entry out of the
// index, which works only if it gives exactly the words indexed when the row
// went in, possibly releases ago. So its output must never change for a
// given input (ICU's dictionary segmentation of CJK runs included): a
// tokenizer that words text differently needs the full-text index rebuilt
// from scratch with it before any row is deleted. Change
// index_words_maker() with it; the store rebuilds its index at open when
// the maker differs from the one it was indexed by.
std::string message_fts_tokens(std::string_view subject, std::string_view from_text,
                               std::string_view recipients, std::string_view body_text);
// The same, noting in `starts` the starts of the words it makes: those the
// index of word starts keeps for them, without reading the text again.
std::string message_fts_tokens(std::string_view subject, std::string_view from_text,
                               std::string_view recipients, std::string_view body_text,
                               WordStartSet& starts);

// Names what makes message_fts_tokens' words: this program's rules and the
// version of the ICU library in use, whose dictionary data breaks Chinese
// text into words and may change with a system update.
std::string index_words_maker();

// An FTS5 MATCH expression requiring every token of the search text; none
// when the text yields no token. Tokens are only ASCII letters and digits or
// CJK characters, so quoting them is always safe.
std::optional<std::string> build_fts_query(std::string_view text);

// White space collapsed to single blanks, cut to 180 characters plus "…".
std::string make_snippet(std::string_view text);

inline constexpr std::size_t kSnippetChars = 180;

} // namespace orvan::store
