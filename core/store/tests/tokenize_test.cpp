#include "store/tokenize.hpp"

#include "store/word_starts.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace orvan::store {
namespace {

TokenList index_tokens(std::string_view text) {
    return tokenize_text(text, segment_cjk_run);
}
TokenList query_tokens(std::string_view text) {
    return tokenize_text(text, query_cjk_terms);
}

TEST(TokenizeText, SplitsLatinWordsAndDropsEverythingElse) {
    struct Case {
        std::string text;
        TokenList tokens;
    } cases[] = {
        {"Hello, World! 42", {"hello", "world", "42"}},
        {"naïve café", {"na", "ve", "caf"}},
        {"ＡＢＣ", {}},
        {"", {}},
        {"  \t\n", {}},
        {"e-mail x_y", {"e", "mail", "x", "y"}},
        {"MiXeD123abc", {"mixed123abc"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(query_tokens(c.text), c.tokens) << c.text;
}

TEST(TokenizeText, CjkRunsEndWordsAndWordsEndRuns) {
    EXPECT_EQ(query_tokens("abc中文def"), (TokenList{"abc", "中文", "def"}));
    // The ideographic full stop is not a CJK character: it splits the run.
    EXPECT_EQ(query_tokens("中。文"), (TokenList{"中", "文"}));
    // Kana, Hangul and extension B count; Bopomofo does not.
    EXPECT_EQ(query_tokens("かな"), (TokenList{"かな"}));
    EXPECT_EQ(query_tokens("한국"), (TokenList{"한국"}));
    EXPECT_EQ(query_tokens("\U00020000\U00020001"), (TokenList{"\U00020000\U00020001"}));
    EXPECT_EQ(query_tokens("ㄅㄆ"), (TokenList{}));
}

TEST(TokenizeText, IndexSideRunsGiveDictionaryWordsThenBigrams) {
    // One character: only the word itself, no bigram.
    EXPECT_EQ(index_tokens("邮"), (TokenList{"邮"}));
    // A dictionary word of two characters comes twice: as word and as bigram.
    EXPECT_EQ(index_tokens("邮件"), (TokenList{"邮件", "邮件"}));
    // Three characters: the segmenter's words, then exactly two bigrams.
    TokenList three = index_tokens("北京人");
    ASSERT_GE(three.size(), 3u);
    EXPECT_EQ((TokenList{three.end() - 2, three.end()}), (TokenList{"北京", "京人"}));
    std::string joined;
    for (auto it = three.begin(); it != three.end() - 2; ++it)
        joined += *it;
    EXPECT_EQ(joined, "北京人");

    TokenList words = index_tokens("我们在北京大学学习");
    TokenList expected_words = {"我们", "在", "北京", "大学", "学习"};
    ASSERT_GE(words.size(), expected_words.size());
    EXPECT_EQ((TokenList{words.begin(), words.begin() + 5}), expected_words);
    EXPECT_EQ(words.size(), 5u + 8u); // nine characters give eight bigrams

    // Characters from U+10000, two UTF-16 units each to the segmenter: its
    // words still join to the run, each character whole.
    const std::string wide = "\U00020000邮件\U00020001北京";
    TokenList six = index_tokens(wide);
    ASSERT_GE(six.size(), 5u + 1u);
    std::string six_joined;
    for (auto it = six.begin(); it != six.end() - 5; ++it)
        six_joined += *it;
    EXPECT_EQ(six_joined, wide);
    EXPECT_EQ((TokenList{six.end() - 5, six.end()}),
              (TokenList{"\U00020000邮", "邮件", "件\U00020001", "\U00020001北", "北京"}));
}

TEST(TokenizeText, SegmenterIsSafeToShareBetweenThreads) {
    // Dictionary words of each run, then its bigrams; the Latin word between.
    const TokenList expected = {"自然", "语言", "处理", "自然", "然语", "语言", "言处",
                                "处理", "test", "北京", "大学", "北京", "京大", "大学"};
    ASSERT_EQ(index_tokens("自然语言处理 test 北京大学"), expected);
    std::vector<std::thread> threads;
    std::vector<std::vector<TokenList>> results(4);
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&, i] {
            for (int n = 0; n < 50; ++n)
                results[std::size_t(i)].push_back(index_tokens("自然语言处理 test 北京大学"));
        });
    for (auto& t : threads)
        t.join();
    for (std::size_t i = 0; i < results.size(); ++i)
        for (std::size_t n = 0; n < results[i].size(); ++n)
            ASSERT_EQ(results[i][n], expected) << "thread " << i << ", run " << n;
}

TEST(PushCharBigrams, PairsNeighbours) {
    TokenList out;
    push_char_bigrams(out, U"a");
    EXPECT_TRUE(out.empty());
    push_char_bigrams(out, U"电子邮件");
    EXPECT_EQ(out, (TokenList{"电子", "子邮", "邮件"}));
}

TEST(MessageFtsTokens, FieldsInOrderJoinedBySpaces) {
    EXPECT_EQ(message_fts_tokens("", "", "", ""), "");
    EXPECT_EQ(message_fts_tokens("Report", "Alice <a@x.org>", "bob", "report again"),
              "report alice a x org bob report again");
    EXPECT_EQ(message_fts_tokens("", "", "", "邮件 ok"), "邮件 邮件 ok");
}

// The index text is built without the token list; each field must still
// give exactly the tokens the tokenizer finds, joined by single spaces
// (the last field: Chinese characters of four bytes of UTF-8 beside three).
TEST(MessageFtsTokens, EachFieldGivesTheTokenizersTokens) {
    const std::string_view fields[] = {"ok邮件",
                                       "邮件ok",
                                       "a邮b件c",
                                       "  Mixed CASE, punct-uated!  ",
                                       "电子邮件系统升级通知",
                                       "x\xff\xfey",
                                       "\xe9t\xe9 caf\xc3\xa9",
                                       "日本語のテキスト",
                                       "한국어 text",
                                       "9",
                                       "",
                                       "end 邮",
                                       "\xf0\xa0\x80\x80\xf0\xa0\x80\x81邮件"};
    for (std::string_view field : fields) {
        std::string joined;
        for (const std::string& token : index_tokens(field))
            joined += (joined.empty() ? "" : " ") + token;
        EXPECT_EQ(message_fts_tokens("", "", "", field), joined) << field;
        EXPECT_EQ(message_fts_tokens("first", "", field, "last"),
                  "first" + (joined.empty() ? "" : " " + joined) + " last")
            << field;
    }
}

// The same on texts drawn at random from the pieces where the index text's
// own scan takes other paths than the tokenizer: runs of ASCII words and
// punctuation, Chinese, other non-ASCII letters and broken UTF-8 between them.
TEST(MessageFtsTokens, RandomMixedTextsGiveTheTokenizersTokens) {
    const std::string_view pieces[] = {
        "a",        "Zq9",  " ",    ",",    "-x-", "\t\n", "邮件",
        "件",       "系统", "é",    "ß",    "한",  "\xff", "\xc3",
        "\xe9\x82", "A1b2", "日本", "\x80", "..",  "Ü",    "\xf0\xa0\x80\x80"};
    std::mt19937 random(20261216);
    for (int n = 0; n < 2000; ++n) {
        std::string field;
        const int count = int(random() % 12);
        for (int i = 0; i < count; ++i)
            field += pieces[random() % std::size(pieces)];
        std::string joined;
        for (const std::string& token : index_tokens(field))
            joined += (joined.empty() ? "" : " ") + token;
        ASSERT_EQ(message_fts_tokens("", "", "", field), joined) << field;
    }
}

// The starts noted while the words are made stand for reading the made
// words again: both must give the index of word starts the same starts, on
// the fields above and on random mixtures of the same pieces, upper case,
// one-letter words and words split by other letters included.
TEST(MessageFtsTokens, NotedWordStartsAreThoseOfTheWordsMade) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    std::unique_ptr<sqlite3, int (*)(sqlite3*)> db(raw, sqlite3_close);
    auto made = WordStarts::create(raw);
    ASSERT_TRUE(made);
    const WordStarts& word_starts = **made;
    auto expect_same = [&](std::string_view subject, std::string_view body) {
        WordStartSet noted;
        const std::string words = message_fts_tokens(subject, "Ann <ann@x.org>", "", body, noted);
        ASSERT_EQ(words, message_fts_tokens(subject, "Ann <ann@x.org>", "", body));
        ASSERT_EQ(word_starts.of_row("", "", noted),
                  word_starts.of_row("", "", words, WordStarts::Words::Made))
            << words;
    };
    expect_same("", "");
    expect_same("Quarterly REPORT q3", "naïve café x_y e-mail 9 ab 邮件ok a邮b件c 한국어 text");
    const std::string_view pieces[] = {"a",  "Zq9", " ",    ",",  "-x-", "邮件", "é",  "ß", "\xff",
                                       "9b", "Ü",   "日本", "..", "Ab",  "_",    "c1", "\t"};
    std::mt19937 random(20261218);
    for (int n = 0; n < 1000; ++n) {
        std::string field;
        const int count = int(random() % 12);
        for (int i = 0; i < count; ++i)
            field += pieces[random() % std::size(pieces)];
        expect_same(n % 2 ? field : "", field);
    }
}

TEST(BuildFtsQuery, QuotesEveryTokenAndPrefixesLatinOnes) {
    struct Case {
        std::string text;
        std::optional<std::string> expr;
    } cases[] = {
        {"邮", "\"邮\""},
        {"邮件", "\"邮件\""},
        {"电子邮件", "\"电子\" AND \"子邮\" AND \"邮件\""},
        {"Hello 邮件", "\"hello\"* AND \"邮件\""},
        {"!!!", std::nullopt},
        {"é", std::nullopt},
        {"", std::nullopt},
        // FTS5 syntax in the user's text is never syntax in the expression.
        {"a\" OR b*", "\"a\"* AND \"or\"* AND \"b\"*"},
        {"NEAR(x y) -z ^w col:v", "\"near\"* AND \"x\"* AND \"y\"* AND \"z\"* AND \"w\"* AND "
                                  "\"col\"* AND \"v\"*"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(build_fts_query(c.text), c.expr) << c.text;
}

TEST(MakeSnippet, CollapsesWhiteSpaceAndCutsAt180Characters) {
    EXPECT_EQ(make_snippet(" \t\u3000\n "), "");
    EXPECT_EQ(make_snippet("  a \n\n b\u00A0c  "), "a b c");
    // Every ASCII space, and the other bytes below 0x80 kept as they are.
    EXPECT_EQ(make_snippet("\x0b\x0c\ra\x0b\x0c\rb\x01~\x7f\r\n"), "a b\x01~\x7f");
    EXPECT_EQ(make_snippet("a\xff\xc3"
                           "b"),
              "a\uFFFD\uFFFDb");

    std::string exact;
    for (int i = 0; i < 180; ++i)
        exact += "中";
    EXPECT_EQ(make_snippet(exact), exact);
    EXPECT_EQ(make_snippet(exact + "文"), exact + "…");
    // A blank at the cut is not kept.
    EXPECT_EQ(make_snippet(exact + " 文"), exact + "…");
    std::string latin(179, 'x');
    EXPECT_EQ(make_snippet(latin + "  yz"), latin + " " + "…");
    // A run of ASCII that reaches the limit, or runs past it.
    const std::string x180(180, 'x'), x170(170, 'x');
    const struct {
        std::string text, snippet;
    } cuts[] = {
        {x180, x180},
        {x180 + " ", x180},
        {x180 + "y", x180 + "…"},
        {x180 + " y", x180 + "…"},
        {x180 + "中", x180 + "…"},
        {x170 + " abcdefghijklmnop", x170 + " abcdefghi…"},
        {"\r\n" + x170 + "\t中abcdefghij", x170 + " 中abcdefgh…"},
    };
    for (const auto& c : cuts)
        EXPECT_EQ(make_snippet(c.text), c.snippet) << c.text;
}

} // namespace
} // namespace orvan::store
