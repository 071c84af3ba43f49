/*
 * Makes a synthetic mailbox from a seed, together with the queries to search it by, and writes it
 * into a store. make_corpus builds a vocabulary, picks word queries and then adds threads until
 * the asked number of messages is reached; attachment names and prefix queries come from two
 * further generators derived from the seed. It sorts the messages by arrival and numbers them, and
 * store_corpus inserts them by those numbers in slices of 500. The order of draws is part of the
 * result: one draw more or less changes what the same generator gives afterwards.
 */
#include "bench/corpus.hpp"

#include "common/utf.hpp"
#include "store/attachments.hpp"
#include "store/messages.hpp"
#include "store/threading.hpp"
#include "store/tokenize.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <random>
#include <set>
#include <tuple>
#include <unordered_set>

namespace orvan::bench {

namespace {

// Common characters; split into word-initial, middle and final pools so that
// the pair (initial, middle) of a word of three or more characters can only
// occur inside that word: a word boundary always pairs a final character with
// an initial one. A search by such a word through its bigrams then finds
// exactly the texts that contain the word.
constexpr std::string_view kCommonHanzi =
    "的一是不了人我在有他这中大来上国个到说们为子和你地出道也时年得就那要下以生会自着去之过家"
    "学对可她里后小么心多天而能好都然没日于起还成事只作当想看文无开手十用主行方又如前所本见经头"
    "面公同三已老从动两长知民样现分将外但身些与高意进把法此实二理美点月明其种声全工己话儿者向情"
    "部正名定女问力机给等几很业最间新什打便位因重被走电四第门相次东政海口使教西再平真听世气信北"
    "少关并内加化由却代军产入先山五太水万市眼体别处总才场师书比住员九笑性通目华报立马命张活难神"
    "数件安表原车白应路期叫死常提感金何更反合放做系计或司利受光王果亲界及今京务制解各任至清物台"
    "象记边共风战干接它许八特觉望直服毛林题建南度统色字请交爱让认算论百吃义科怎元社术结六功指思"
    "非流每青管夫连远资队跟带花快条院变联言权往展该领传近留红治决周保达办运武半候七必城父强步完"
    "革深区即求品士房音念失存示";

// Time this thread has spent on a CPU; waiting and the work of other threads are not in it. 2 s
// and 500,000 ns come out as 2000.5.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) * 1000.0 + double(ts.tv_nsec) / 1e6;
}

// The C++ standard fixes the output of mt19937_64, but not that of the library's distributions, so
// the ranges are worked out here by hand. Each helper takes exactly one number from the engine per
// call, which makes the draws of a caller easy to count.
class Random {
public:
    explicit Random(std::uint64_t seed) : engine_(seed) {}
    std::uint64_t next() { return engine_(); }
    // Uniform in [lo, hi].
    std::int64_t between(std::int64_t lo, std::int64_t hi) {
        // between(2, 4) takes next() % 3 and so gives 2, 3 or 4. hi must not be below lo: hi = lo
        // - 1 would divide by zero.
        return lo + std::int64_t(next() % std::uint64_t(hi - lo + 1));
    }
    // The top 53 bits, as many as a double holds exactly, scaled by 2 to the power -53. The result
    // is at least 0 and below 1, so the callers' log(1.0 - unit()) never becomes log(0).
    double unit() { return double(next() >> 11) * 0x1.0p-53; }
    bool chance(double p) { return unit() < p; }
    // Rank in [0, n): log-uniform, so common words come up far more often.
    std::size_t zipf(std::size_t n) {
        // With n = 20,000 and unit() = 0.5 this is the square root of 20,001 less one, about
        // 140.4, so rank 140: half the draws fall on the first 141 or so entries. The min below
        // keeps a result rounded up to n inside the list. n must not be 0, where n - 1 would wrap
        // around.
        double r = std::exp(unit() * std::log(double(n) + 1.0)) - 1.0;
        return std::min(n - 1, std::size_t(r));
    }
    // Even choice, unlike zipf; v must not be empty.
    template <class T> const T& pick(const std::vector<T>& v) { return v[next() % v.size()]; }

private:
    std::mt19937_64 engine_;
};

// The position of a word in latin or chinese is the rank that zipf draws, so the words made first
// are the common ones. people has no such order in use: senders and recipients are picked evenly.
struct Vocabulary {
    std::vector<std::string> latin;   // by rank
    std::vector<std::string> chinese; // by rank
    std::vector<std::string> people;  // "Name Surname <name.surname@example.com>"
};

// Deals the characters of kCommonHanzi in turn to the initial, middle and final pools. The pools
// share no character, which is what the word boundary argument above kCommonHanzi rests on.
std::vector<std::u32string> hanzi_pools() {
    std::vector<std::u32string> pools(3);
    std::set<char32_t> seen;
    std::size_t pos = 0;
    std::size_t n = 0;
    while (pos < kCommonHanzi.size()) {
        char32_t cp = next_utf8(kCommonHanzi, pos);
        // These four make the reply and forward prefixes.
        if (!store::is_cjk_char(cp) ||
            std::u32string_view(U"回复转发").find(cp) != std::u32string_view::npos)
            continue;
        // A character listed twice would otherwise land in two pools and could then stand both at
        // the end and at the start of a word.
        if (!seen.insert(cp).second)
            continue;
        // n counts kept characters only, so skipped ones leave the pools even: kept characters 0,
        // 3 and 6 go to the first pool, 1, 4 and 7 to the second.
        pools[n++ % 3].push_back(cp);
    }
    return pools;
}

std::string utf8(std::u32string_view s) {
    std::string out;
    for (char32_t c : s)
        append_utf8(out, c);
    return out;
}

// Fills the three lists in a fixed order from the caller's generator. Duplicates are thrown away
// after their draws are made, so the number of draws varies with the seed but repeats for the same
// one.
Vocabulary make_vocabulary(Random& rng) {
    Vocabulary v;
    const std::string consonants = "bcdfghklmnprstvz";
    const std::string vowels = "aeiou";
    std::unordered_set<std::string> latin_seen;
    // 16 consonants and 5 vowels make 80 syllables, so there are at most 6,400 words of two
    // syllables; the longer ones are needed to reach 20,000. Words have 4 to 8 letters and start
    // with a consonant.
    while (v.latin.size() < 20000) {
        std::string word;
        int syllables = int(rng.between(2, 4));
        for (int i = 0; i < syllables; ++i) {
            word += consonants[rng.next() % consonants.size()];
            word += vowels[rng.next() % vowels.size()];
        }
        if (latin_seen.insert(word).second)
            v.latin.push_back(word);
    }

    auto pools = hanzi_pools();
    const std::u32string& initial = pools[0];
    const std::u32string& middle = pools[1];
    const std::u32string& final = pools[2];
    std::set<std::u32string> words;
    std::set<std::pair<char32_t, char32_t>> heads; // (initial, middle) pairs in use
    while (v.chinese.size() < 3000) {
        std::u32string word;
        word += initial[rng.next() % initial.size()];
        double kind = rng.unit();
        // Below 0.6 the word is an initial and a final; from 0.6 it gains one middle character,
        // and from 0.9 a second. So 0.95 gives four characters.
        if (kind >= 0.6) {
            word += middle[rng.next() % middle.size()];
            // Each (initial, middle) pair may head one word only. Two longer words with the same
            // head would share a bigram, and a search for one could then meet the other. A taken
            // pair gives up the whole word and starts over.
            if (!heads.insert({word[0], word[1]}).second)
                continue;
            if (kind >= 0.9)
                word += middle[rng.next() % middle.size()];
        }
        word += final[rng.next() % final.size()];
        if (words.insert(word).second)
            v.chinese.push_back(utf8(word));
        else if (word.size() > 2)
            heads.erase({word[0], word[1]});
    }

    for (int i = 0; i < 500; ++i) {
        std::string first = v.latin[rng.zipf(v.latin.size())];
        std::string last = v.latin[rng.zipf(v.latin.size())];
        std::string shown = first + " " + last;
        // Turns a small ASCII letter into its capital, which works because the generated words
        // begin with a to z. The second position is just past the space, the first letter of the
        // surname.
        shown[0] = char(shown[0] - 'a' + 'A');
        shown[first.size() + 1] = char(shown[first.size() + 1] - 'a' + 'A');
        v.people.push_back(shown + " <" + first + "." + last + "@example.com>");
    }
    return v;
}

// Words in sentences. A sentence can end from its seventh word on, with a chance of 15% at each
// word, and one end in five also starts a new paragraph. The last full stop is added after the
// loop whatever came before, so zero words give ".".
std::string latin_text(Random& rng, const Vocabulary& v, std::size_t words) {
    std::string out;
    std::size_t sentence = 0;
    for (std::size_t i = 0; i < words; ++i) {
        std::string word = v.latin[rng.zipf(v.latin.size())];
        if (sentence == 0)
            word[0] = char(word[0] - 'a' + 'A');
        out += word;
        ++sentence;
        if (sentence > 6 && rng.chance(0.15)) {
            out += rng.chance(0.2) ? ".\n\n" : ". ";
            sentence = 0;
        } else if (i + 1 < words) {
            out += rng.chance(0.08) ? ", " : " ";
        }
    }
    return out + ".";
}

// Words follow each other without spaces, as Chinese is written. About 3% of them are Latin words
// set between spaces, so that the texts mix both scripts.
std::string chinese_text(Random& rng, const Vocabulary& v, std::size_t words) {
    std::string out;
    for (std::size_t i = 0; i < words; ++i) {
        if (rng.chance(0.03)) {
            out += " " + v.latin[rng.zipf(v.latin.size())] + " ";
            continue;
        }
        out += v.chinese[rng.zipf(v.chinese.size())];
        if (rng.chance(0.12))
            out += rng.chance(0.3) ? "。" : "，";
    }
    return out + "。";
}

std::size_t body_words(Random& rng) {
    // Mostly short mail with a long tail.
    double length = 30.0 - 180.0 * std::log(1.0 - rng.unit());
    // An exponential length with mean 180 on top of a floor of 30: a draw of 0 gives 30 words, 0.5
    // gives 154. The cap cuts the tail at 2,500.
    return std::min<std::size_t>(std::size_t(length), 2500);
}

// The extension as it ends a file name, without its leading dot, and the MIME type stored beside
// it. Rows are drawn evenly, so adding one changes the names made from the same seed.
const char* const kExtensions[][2] = {
    {"pdf", "application/pdf"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"png", "image/png"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"zip", "application/zip"},
    {"jpg", "image/jpeg"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"csv", "text/csv"},
    {"txt", "text/plain"},
    {"ics", "text/calendar"},
    {"tar.gz", "application/gzip"},
    {"eml", "message/rfc822"},
};

// What people call the files they send, as the first word of a name.
const char* const kLatinKinds[] = {
    "Invoice",      "Report",    "Contract",  "Minutes",   "Budget",   "Offer",
    "Presentation", "Agenda",    "Quote",     "Statement", "Receipt",  "Notes",
    "Proposal",     "Schedule",  "Itinerary", "Timesheet", "Payslip",  "CV",
    "Datasheet",    "Übersicht", "Résumé",    "Angebot",   "Rechnung", "Factura",
};
const char* const kChineseKinds[] = {
    "合同", "发票",   "报价单", "会议纪要", "项目计划书", "简历",   "报告",   "预算",
    "通知", "说明书", "扫描件", "方案",     "清单",       "对账单", "申请表", "周报",
};

// 7 becomes "07" and 12 stays "12"; n is expected not to be negative.
std::string two_digits(std::int64_t n) {
    return (n < 10 ? "0" : "") + std::to_string(n);
}

// A file name as mail carries them: a kind of document, a project word,
// dates in several spellings, versions, counters and camera names; Chinese
// names for Chinese mail and now and then elsewhere. Drawn from a generator
// of its own, so the rest of the mailbox is the same with or without them.
std::string attachment_name(Random& rng, const Vocabulary& v, bool chinese,
                            const std::string& ext) {
    // These parts are drawn before the form of the name is chosen, whether or not that form uses
    // them. The day stops at 28 so that the date exists in any month.
    std::string year = std::to_string(rng.between(2019, 2026));
    std::string month = two_digits(rng.between(1, 12));
    std::string day = two_digits(rng.between(1, 28));
    std::string version = "v" + std::to_string(rng.between(1, 5));
    std::string project = v.latin[rng.zipf(v.latin.size())];
    // When chinese is set the second half is not evaluated and makes no draw; other mail gets a
    // Chinese name one time in twenty.
    if (chinese || rng.chance(0.05)) {
        std::string kind = kChineseKinds[rng.next() % std::size(kChineseKinds)];
        std::string word = v.chinese[rng.zipf(v.chinese.size())];
        // The last form starts with a Latin project word, so that one name holds both scripts
        // without a separator between them.
        switch (rng.between(0, 4)) {
        case 0:
            return word + kind + "_" + year + "年" + std::to_string(rng.between(1, 12)) + "月." +
                   ext;
        case 1:
            return kind + "-" + word + "-" + version + "." + ext;
        case 2:
            return word + kind + "（最终版）." + ext;
        case 3:
            return kind + year + month + day + "." + ext;
        default:
            return project + "项目" + kind + "." + ext;
        }
    }
    std::string kind = kLatinKinds[rng.next() % std::size(kLatinKinds)];
    project[0] = char(project[0] - 'a' + 'A');
    switch (rng.between(0, 7)) {
    case 0:
        return kind + "_" + project + "_" + year + "-" + month + "-" + day + "." + ext;
    case 1:
        return project + "-" + kind + "-" + version + "." + ext;
    case 2:
        return kind + " " + std::to_string(rng.between(10000, 99999)) + "." + ext;
    case 3:
        // The camera and the scan form carry an extension of their own and leave ext out.
        return "IMG_" + year + month + day + "_" + two_digits(rng.between(0, 23)) +
               two_digits(rng.between(0, 59)) + two_digits(rng.between(0, 59)) + ".jpg";
    case 4:
        return "Scan " + year + "-" + month + "-" + day + " " + two_digits(rng.between(0, 23)) +
               "." + two_digits(rng.between(0, 59)) + ".pdf";
    case 5:
        return project + " " + kind + " Q" + std::to_string(rng.between(1, 4)) + " " + year +
               " (final)." + ext;
    case 6:
        return kind + "-" + project + "." + ext;
    default:
        return project + "_" + kind + "_" + version + "." + std::to_string(rng.between(0, 9)) +
               "." + ext;
    }
}

// Texts a user types to find a file: the whole name, a word of it, its
// extension, a date or a version; a few find nothing.
std::vector<std::string> choose_attachment_queries(Random& rng,
                                                   const std::vector<std::string>& names) {
    std::vector<std::string> queries;
    // Without names there is nothing to draw from, and the remainder by names.size() below would
    // divide by zero.
    if (names.empty())
        return queries;
    auto word_of = [&](const std::string& name) {
        // The name's words as the query builder cuts them: runs of ASCII
        // letters and digits, and runs of other characters between them.
        std::vector<std::string> words;
        std::string word;
        for (char c : name) {
            bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
            // Only ASCII signs separate words. Bytes from 0x80 up belong to UTF-8 characters and
            // stay with the letters beside them, so a name like "Bako-Report-v2.pdf" gives Bako,
            // Report, v2 and pdf, while Chinese text joined to a Latin word stays one piece with
            // it.
            bool ascii_other = !plain && static_cast<unsigned char>(c) < 0x80;
            if (ascii_other) {
                if (!word.empty())
                    words.push_back(word);
                word.clear();
            } else {
                word += c;
            }
        }
        if (!word.empty())
            words.push_back(word);
        // A name made of separators alone has no words and is used whole.
        return words.empty() ? name : words[rng.next() % words.size()];
    };
    const char* const extensions[] = {"pdf", "xlsx", "docx", ".pptx", "jpg", "tar.gz", "csv"};
    // The remainder by 10 fixes the mix: of 100 queries, 20 are whole names, 30 are words of
    // names, and extensions, months, versions, Chinese kinds and absent names get 10 each.
    for (int i = 0; i < 100; ++i) {
        const std::string& name = names[rng.next() % names.size()];
        switch (i % 10) {
        case 0:
        case 1:
            queries.push_back(name);
            break;
        case 2:
        case 3:
        case 4:
            queries.push_back(word_of(name));
            break;
        case 5:
            queries.push_back(extensions[rng.next() % std::size(extensions)]);
            break;
        case 6:
            // A year and a month, such as "2024-03", the way the hyphenated dates in the names
            // begin.
            queries.push_back(std::to_string(rng.between(2019, 2026)) + "-" +
                              two_digits(rng.between(1, 12)));
            break;
        case 7:
            queries.push_back(std::string(rng.chance(0.5) ? "v" : "V") +
                              std::to_string(rng.between(1, 5)));
            break;
        case 8:
            queries.push_back(kChineseKinds[rng.next() % std::size(kChineseKinds)]);
            break;
        default:
            // The extension xlsb is not in kExtensions and Forecast is not among the kinds, so the
            // first text names no generated file.
            queries.push_back(rng.chance(0.5) ? "Quarterly_Forecast.xlsb" : "没有的文件");
            break;
        }
    }
    return queries;
}

// Draws 200 queries of one to three terms, two in five of them Chinese. The terms of a query are
// drawn separately, so nothing promises that some message holds them together.
std::vector<std::string> choose_queries(Random& rng, const Vocabulary& v) {
    // A Latin word is searched by prefix, so it is only a fair query when it
    // occurs in no other word except at its start.
    std::unordered_set<std::string> inner; // every piece of a word not at its start
    // For "bako" this adds a, ak, ako, k, ko and o. A word "kobi" would be ruled out by "bakobi",
    // while a word that merely begins another one stays fair.
    for (const std::string& word : v.latin)
        for (std::size_t from = 1; from < word.size(); ++from)
            for (std::size_t len = 1; from + len <= word.size(); ++len)
                inner.insert(word.substr(from, len));
    std::vector<std::string> fair;
    for (const std::string& word : v.latin)
        if (!inner.contains(word))
            fair.push_back(word);
    std::vector<std::string> queries;
    for (int i = 0; i < 200; ++i) {
        // The script follows i modulo 5 and the number of terms i modulo 3. As 5 and 3 have no
        // common factor, each script meets each length.
        bool chinese = i % 5 < 2;
        int terms = 1 + i % 3;
        std::string query;
        for (int t = 0; t < terms; ++t) {
            if (t)
                query += ' ';
            // fair keeps the order of v.latin, so a low rank here is still a common word. The
            // limit of 2,000 keeps the Latin terms among the more frequent ones, which the texts
            // are likely to contain.
            query += chinese ? v.chinese[rng.zipf(v.chinese.size())]
                             : fair[rng.zipf(std::min<std::size_t>(fair.size(), 2000))];
        }
        queries.push_back(query);
    }
    return queries;
}

// Two-letter starts of words, drawn by the words' frequency in the mail so
// that common starts come up more often, as they would be typed.
std::vector<std::string> choose_prefix_queries(Random& rng, const Vocabulary& v) {
    std::vector<std::string> queries;
    for (int i = 0; i < 100; ++i)
        queries.push_back(v.latin[rng.zipf(v.latin.size())].substr(0, 2));
    return queries;
}

} // namespace

// Needs at least one account and one folder per account, since both counts serve as ranges or
// divisors below. The vocabulary has to come first, as the queries, people, texts and file names
// are drawn from it.
Corpus make_corpus(const CorpusOptions& options) {
    Random rng(options.seed);
    Vocabulary vocabulary = make_vocabulary(rng);
    Corpus corpus;
    // Drawn from the mailbox's own generator, so a change in choose_queries also changes the
    // messages made below, unlike the prefix and attachment queries.
    corpus.queries = choose_queries(rng, vocabulary);
    Random names(options.seed ^ 0x6e616d6573ULL);
    // From a generator of their own, so the mailbox is the same without them.
    Random prefixes(options.seed ^ 0x707265666978ULL);
    corpus.prefix_queries = choose_prefix_queries(prefixes, vocabulary);

    // Milliseconds, like the other times here. Threads start at any point in the two years after
    // this; replies can run past the end.
    const std::int64_t start = 1'700'000'000'000;
    const std::int64_t span = 2LL * 365 * 24 * 3600 * 1000;
    std::size_t thread_no = 0;
    while (corpus.messages.size() < options.messages) {
        ++thread_no;
        std::size_t length = std::size_t(rng.between(1, 20));
        // Cuts the last thread short so that the corpus has exactly the number of messages asked
        // for.
        length = std::min(length, options.messages - corpus.messages.size());
        bool chinese = rng.chance(options.chinese_share);
        int account = int(rng.between(0, options.accounts - 1));
        // Folder 0 gets 60% of the threads outright and its even share of the rest: with five
        // folders that is 0.6 + 0.4 / 5, or 68%.
        int folder = rng.chance(0.6) ? 0 : int(rng.between(0, options.folders_per_account - 1));
        std::string subject;
        if (chinese) {
            for (int w = 0, n = int(rng.between(2, 5)); w < n; ++w)
                subject += vocabulary.chinese[rng.zipf(vocabulary.chinese.size())];
        } else {
            subject = latin_text(rng, vocabulary, std::size_t(rng.between(3, 7)));
            // Drops the closing full stop that latin_text adds, which a subject does not carry.
            subject.pop_back();
        }
        std::int64_t at = start + std::int64_t(rng.unit() * double(span));
        std::vector<std::string> ids;
        for (std::size_t i = 0; i < length; ++i) {
            CorpusMessage cm;
            cm.account = account;
            // Three replies in ten go to folder 1, so a thread can spread over two folders. With a
            // single folder the remainder is 0 and they stay where the thread is.
            cm.folder = (i > 0 && rng.chance(0.3)) ? 1 % options.folders_per_account : folder;
            store::NewMessage& m = cm.message;
            m.message_id =
                "t" + std::to_string(thread_no) + "." + std::to_string(i) + "@example.com";
            if (!ids.empty()) {
                m.in_reply_to = ids.back();
                std::string refs = "[";
                // A JSON array of at most the last ten earlier ids, oldest first: with 12 ids it
                // starts at index 2. refs longer than its opening bracket means that an entry is
                // already there and a comma is due.
                for (std::size_t r = ids.size() > 10 ? ids.size() - 10 : 0; r < ids.size(); ++r)
                    refs += (refs.size() > 1 ? ",\"" : "\"") + ids[r] + "\"";
                m.refs = refs + "]";
            }
            // Added after the references are built, so that a message does not refer to itself.
            ids.push_back(m.message_id);
            m.subject = i == 0 ? subject : (chinese ? "回复：" : "Re: ") + subject;
            m.from_text = rng.pick(vocabulary.people);
            for (int r = 0, n = int(rng.between(1, 3)); r < n; ++r)
                m.recipients += (r ? ", " : "") + rng.pick(vocabulary.people);
            // Chinese mail gets half the words.
            m.body_text = chinese ? chinese_text(rng, vocabulary, body_words(rng) / 2)
                                  : latin_text(rng, vocabulary, body_words(rng));
            m.received_at = at;
            m.sent_at = at - 1000;
            // At least a minute, plus an exponential wait with a mean of an hour: a draw of 0.5
            // adds about 42.6 minutes. Because the gap is never zero, each reply is later than the
            // message it answers, and the sort by time below keeps a thread in order.
            at += std::int64_t(60'000.0 - 3'600'000.0 * std::log(1.0 - rng.unit()));
            m.flags = (rng.chance(0.75) ? store::kFlagSeen : 0) |
                      (rng.chance(0.05) ? store::kFlagFlagged : 0);
            m.uidvalidity = 1;
            m.body_complete = true;
            m.from_json = "[]";
            m.to_json = "[]";
            m.size = std::int64_t(m.body_text.size()) + 2000;
            if (rng.chance(options.attachment_share)) {
                for (int a = 0, n = int(rng.between(1, 3)); a < n; ++a) {
                    // The draws of the mailbox's own generator stay as they
                    // were; the name comes from its own.
                    (void)rng.next();
                    (void)rng.zipf(vocabulary.latin.size());
                    (void)rng.zipf(vocabulary.latin.size());
                    // The type comes from the names generator, while the size below comes from the
                    // mailbox's own. Moving a draw from one to the other would change the messages
                    // that follow.
                    const auto& ext = kExtensions[names.next() % std::size(kExtensions)];
                    mail::AttachmentInfo info;
                    info.filename = attachment_name(names, vocabulary, chinese, ext[0]);
                    info.mime_type = ext[1];
                    // Numbered from 2, which leaves part 1 unused by attachments.
                    info.part_path = std::to_string(a + 2);
                    info.transfer_encoding = "base64";
                    info.size = rng.between(10'000, 3'000'000);
                    // Base64 writes 4 characters for 3 bytes: a file of 30,000 bytes adds 40,000
                    // to the message.
                    m.size += info.size * 4 / 3;
                    cm.attachments.push_back(std::move(info));
                }
                m.has_attachments = true;
            }
            corpus.messages.push_back(std::move(cm));
        }
    }
    std::vector<std::string> all_names;
    for (const CorpusMessage& cm : corpus.messages)
        for (const mail::AttachmentInfo& a : cm.attachments)
            all_names.push_back(a.filename);
    // Has to come after the loop, as it continues the generator that made the names, and before
    // the sort, as it picks names by position in the order they were made.
    corpus.attachment_queries = choose_attachment_queries(names, all_names);
    // Messages with equal times keep the order they were made in, so the numbering below repeats
    // for the same seed.
    std::stable_sort(corpus.messages.begin(), corpus.messages.end(),
                     [](const CorpusMessage& a, const CorpusMessage& b) {
                         return a.message.received_at < b.message.received_at;
                     });
    // UIDs in arrival order per folder; uuids unique.
    std::vector<std::int64_t> next_uid(std::size_t(options.accounts * options.folders_per_account),
                                       1);
    for (std::size_t i = 0; i < corpus.messages.size(); ++i) {
        CorpusMessage& cm = corpus.messages[i];
        // One counter per folder of each account, in one flat list: with five folders, folder 2 of
        // account 1 has slot 7. UIDs start at 1 and rise with arrival because the messages are
        // already sorted.
        cm.message.uid =
            next_uid[std::size_t(cm.account * options.folders_per_account + cm.folder)]++;
        cm.message.uuid = "bench-" + std::to_string(i);
    }
    return corpus;
}

// Creates the accounts and folders, then inserts the messages slice by slice, filling in their row
// ids in corpus on the way. It stops at the first failure with a text; slices committed by then
// stay in the store.
std::expected<StoredCorpus, std::string> store_corpus(store::Database& db, Corpus& corpus,
                                                      const CorpusOptions& options) {
    StoredCorpus out;
    for (int a = 0; a < options.accounts; ++a) {
        std::string uuid = "bench-account-" + std::to_string(a);
        if (!db.execute("INSERT INTO account(uuid, provider, auth_type, email, cred_ref) "
                        "VALUES (?1, 'imap', 'password', ?1, ?1)",
                        uuid))
            return std::unexpected("account insert");
        // Read straight after the insert, before another one changes it. The position in accounts
        // and folders is the number the corpus messages carry, which is how they are turned into
        // row ids below.
        out.accounts.push_back(db.last_insert_rowid());
        out.folders.emplace_back();
        for (int f = 0; f < options.folders_per_account; ++f) {
            std::string name = f == 0 ? "INBOX" : "Folder " + std::to_string(f);
            if (!db.execute("INSERT INTO folder(account_id, remote_name, display_name) "
                            "VALUES (?1, ?2, ?2)",
                            out.accounts.back(), name))
                return std::unexpected("folder insert");
            out.folders.back().push_back(db.last_insert_rowid());
        }
    }

    // Sorts positions instead of the messages, so corpus keeps its order by arrival while the
    // inserts go folder by folder with rising UIDs.
    std::vector<std::size_t> order(corpus.messages.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const auto& x = corpus.messages[a];
        const auto& y = corpus.messages[b];
        return std::tie(x.account, x.folder, x.message.uid) <
               std::tie(y.account, y.folder, y.message.uid);
    });
    // Messages per transaction: 1,200 messages are stored as 500, 500 and 200.
    constexpr std::size_t kSlice = 500;
    auto t0 = std::chrono::steady_clock::now();
    // Both clocks start after the accounts, the folders and the sort, and so cover the upserts,
    // attachments, indexing and commits.
    const double cpu0 = thread_cpu_ms();
    for (std::size_t start = 0; start < corpus.messages.size(); start += kSlice) {
        auto tx = store::Transaction::begin(db);
        if (!tx)
            return std::unexpected("begin: " + tx.error().text());
        std::size_t end = std::min(corpus.messages.size(), start + kSlice);
        // The full-text entries of the slice are written together before
        // its commit: a savepoint per message would have the full-text
        // indexes write out each message's terms on their own.
        store::DeferredFullText deferred(db);
        // Holds the address of each message until the slice is indexed, so corpus.messages must
        // not grow or be reordered meanwhile.
        std::vector<store::UnindexedMessage> unindexed;
        // The store starts empty and each UID comes once: no row stands for
        // a message yet, with its UID or without.
        store::UpsertBatch upserts;
        upserts.folder_has_unplaced = false;
        for (std::size_t i = start; i < end; ++i) {
            auto& cm = corpus.messages[order[i]];
            cm.message.account_id = out.accounts[std::size_t(cm.account)];
            cm.message.folder_id = out.folders[std::size_t(cm.account)][std::size_t(cm.folder)];
            auto outcome = store::upsert_message_in_batch(db, cm.message, upserts, false);
            if (!outcome)
                return std::unexpected("upsert: " + outcome.error().text());
            unindexed.push_back({outcome->id, &cm.message});
            if (!cm.attachments.empty())
                if (auto r = store::add_attachments(db, outcome->id, cm.attachments); !r)
                    return std::unexpected("attachments: " + r.error().text());
        }
        // After the upserts, which give the row ids it needs, and before the commit, so that
        // messages and their full-text entries are committed together.
        if (auto r = store::index_messages(db, unindexed); !r)
            return std::unexpected("index: " + r.error().text());
        if (auto c = tx->commit(); !c)
            return std::unexpected("commit: " + c.error().text());
    }
    out.insert_ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    out.insert_cpu_ms = thread_cpu_ms() - cpu0;
    return out;
}

} // namespace orvan::bench
