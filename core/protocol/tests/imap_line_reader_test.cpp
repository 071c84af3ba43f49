#include "protocol/imap_line_reader.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

using namespace orvan;
using namespace orvan::protocol;

namespace {

struct Outcome {
    std::vector<std::string> lines;
    std::string rest; // bytes of an unfinished line
    bool in_literal = false;
    std::optional<ProtocolError> error;
};

// Feeds `input` cut into pieces at the given split points.
Outcome run(const std::string& input, const std::vector<std::size_t>& cuts) {
    Outcome out;
    ImapLineAssembler a;
    std::size_t prev = 0;
    std::vector<std::size_t> points = cuts;
    points.push_back(input.size());
    for (std::size_t cut : points) {
        ByteView piece = as_bytes(std::string_view(input).substr(prev, cut - prev));
        prev = cut;
        while (!piece.empty()) {
            auto used = a.feed(piece);
            if (!used) {
                out.error = used.error();
                return out;
            }
            piece = piece.subspan(*used);
            if (a.complete()) {
                Bytes l = a.take_line();
                out.lines.emplace_back(as_text(l));
            }
        }
    }
    out.in_literal = a.in_literal();
    Bytes rest = a.take_line();
    out.rest.assign(as_text(rest));
    return out;
}

std::vector<std::size_t> random_cuts(std::size_t size, std::mt19937& rng) {
    std::vector<std::size_t> cuts;
    if (size == 0)
        return cuts;
    std::uniform_int_distribution<std::size_t> d(0, size);
    std::size_t n = rng() % 6;
    for (std::size_t i = 0; i < n; ++i)
        cuts.push_back(d(rng));
    std::sort(cuts.begin(), cuts.end());
    return cuts;
}

} // namespace

TEST(ImapLineAssembler, FramesLinesWithLiterals) {
    struct Case {
        std::string input;
        std::vector<std::string> lines;
        std::string rest;
    };
    const Case cases[] = {
        {"* OK hi\r\n", {"* OK hi\r\n"}, ""},
        {"* 1 FETCH (BODY[1] {5}\r\nab\r\nc)\r\n", {"* 1 FETCH (BODY[1] {5}\r\nab\r\nc)\r\n"}, ""},
        // A zero-length literal joins the announcing line to the next one.
        {"* LIST () \"/\" {0}\r\n\r\nA1 OK\r\n", {"* LIST () \"/\" {0}\r\n\r\n", "A1 OK\r\n"}, ""},
        // Literals that follow one another inside one logical line.
        {"* X {2}\r\nab {3}\r\ncde)\r\nnext\n", {"* X {2}\r\nab {3}\r\ncde)\r\n", "next\n"}, ""},
        // A literal's bytes may themselves look like an announcement.
        {"* X {4}\r\n{9}\n)\r\n", {"* X {4}\r\n{9}\n)\r\n"}, ""},
        // Bare LF ends a line too.
        {"* A {1}\nz\n", {"* A {1}\nz\n"}, ""},
        // Braces without digits, or digits without "{" directly before them,
        // are ordinary text.
        {"* A {}\r\nB\r\n", {"* A {}\r\n", "B\r\n"}, ""},
        {"* A 12}\r\nB\r\n", {"* A 12}\r\n", "B\r\n"}, ""},
        {"* A { 3}\r\nB\r\n", {"* A { 3}\r\n", "B\r\n"}, ""},
        {"}\r\n", {"}\r\n"}, ""},
        {"* no end yet", {}, "* no end yet"},
    };
    std::mt19937 rng(7);
    for (const auto& c : cases) {
        for (int round = 0; round < 40; ++round) {
            auto cuts = round == 0 ? std::vector<std::size_t>{} : random_cuts(c.input.size(), rng);
            auto got = run(c.input, cuts);
            ASSERT_FALSE(got.error) << c.input;
            EXPECT_EQ(got.lines, c.lines) << c.input;
            EXPECT_EQ(got.rest, c.rest) << c.input;
        }
    }
}

TEST(ImapLineAssembler, ReportsWhereTheStreamEnded) {
    auto got = run("* 1 FETCH (BODY[] {10}\r\nabc", {});
    EXPECT_TRUE(got.in_literal);
    got = run("* 1 FETCH (BODY[] {10}\r\n0123456789", {});
    EXPECT_FALSE(got.in_literal);
}

TEST(ImapLineAssembler, RefusesOversizedLiteralsAndLines) {
    auto got = run("* 1 FETCH (BODY[] {99999999999999999999999}\r\n", {});
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->kind, ProtocolErrorKind::Protocol);
    EXPECT_EQ(got.error->detail, "字面量长度溢出");

    got = run("* 1 FETCH (BODY[] {" + std::to_string(kMaxImapLiteralBytes + 1) + "}\r\n", {});
    ASSERT_TRUE(got.error);
    EXPECT_EQ(got.error->kind, ProtocolErrorKind::Protocol);

    ImapLineAssembler a;
    std::string chunk(1 << 20, 'x');
    std::expected<std::size_t, ProtocolError> used = 0;
    for (std::size_t total = 0; total <= kImapMaxTextLine && used; total += chunk.size())
        used = a.feed(as_bytes(chunk));
    ASSERT_FALSE(used);
    EXPECT_EQ(used.error().kind, ProtocolErrorKind::Protocol);
}

// Literals of one byte each would chain short text runs into one line of any
// length; the text of the whole logical line is bound as one run's is.
TEST(ImapLineAssembler, TextOfALogicalLineIsBoundAcrossItsLiterals) {
    std::string unit = "{1}\r\na ";
    std::string chunk;
    for (std::size_t i = 0; i < (1 << 20) / unit.size(); ++i)
        chunk += unit;
    ImapLineAssembler a;
    std::expected<std::size_t, ProtocolError> used = a.feed(as_bytes("* 1 FETCH (FLAGS ("));
    std::size_t total = 0;
    while (used && total <= 2 * kImapMaxTextLine) {
        used = a.feed(as_bytes(chunk));
        total += chunk.size();
        ASSERT_TRUE(!used || *used == chunk.size());
    }
    ASSERT_FALSE(used);
    EXPECT_EQ(used.error().detail, "响应行过长");
    EXPECT_GT(total, kImapMaxTextLine);
    EXPECT_LT(total, kImapMaxTextLine * 7 / 6 + chunk.size());
}

// The room a line takes is charged as it grows, and refused past the budget.
TEST(ImapLineAssembler, ChargesTheLineToItsBudget) {
    std::string line(300 * 1000, 'x');
    line += "\r\n";
    MemoryBudget roomy(64 * 1024 * 1024, 0, 64 * 1024 * 1024);
    ImapLineAssembler a(&roomy);
    auto used = a.feed(as_bytes(line));
    ASSERT_TRUE(used);
    ASSERT_TRUE(a.complete());
    Bytes taken = a.take_line();
    EXPECT_EQ(roomy.held(), heap_size_of(taken));
    EXPECT_LE(taken.capacity(), taken.size() * 3 / 2);

    MemoryBudget tight(64 * 1024 * 1024, 0, 256 * 1024);
    ImapLineAssembler b(&tight);
    used = b.feed(as_bytes(line));
    ASSERT_FALSE(used);
    EXPECT_TRUE(used.error().detail.starts_with("响应过大")) << used.error().detail;
    EXPECT_TRUE(tight.exhausted());
}

// A line that is mostly one large literal, read as the network hands it
// over, gets the literal's room in one step when the literal is announced, if
// the answer's budget already allows that much, so that its bytes are copied
// into the line once; announced beyond the budget (a peer announces what it
// likes), the room comes only as the bytes do. Either way the line has no
// room past the literal but for the text that ends it: growing by half again
// would hold up to half a body more while the body is read out of the line.
// An assembler asked for spare room per literal (a body's rest, whose start
// goes in front of it) adds just that.
TEST(ImapLineAssembler, RoomForALiteralEndsWithIt) {
    constexpr std::size_t MiB = 1024 * 1024;
    struct Case {
        std::size_t literal;
        std::size_t chunk;
        std::size_t allowance;
        bool room_at_once;
        std::size_t spare = 0;
    };
    const Case cases[] = {
        {300 * 1000, 16 * 1024, 64 * MiB, true},
        {5 * 1000 * 1000, 64 * 1024, 64 * MiB, true},
        {1000 * 1000, 1, 64 * MiB, true},
        {3 * 1000 * 1000, 16 * 1024, 8 * MiB, true},
        {3 * 1000 * 1000, 16 * 1024, 64 * 1024, false},
        {5 * 1000 * 1000, 64 * 1024, 1 * MiB, false},
        {300 * 1000, 16 * 1024, 64 * MiB, true, 65536},
        {1000 * 1000, 1, 64 * MiB, true, 65536},
        {3 * 1000 * 1000, 16 * 1024, 64 * 1024, false, 65536},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.literal << " bytes in pieces of " << c.chunk << ", allowance "
                     << c.allowance << ", spare " << c.spare);
        const std::string head =
            "* 7 FETCH (UID 9 BODY[TEXT] {" + std::to_string(c.literal) + "}\r\n";
        const std::string line = head + std::string(c.literal, 'b') + ")\r\n";
        // As a session's answer: four bytes held for each one received.
        MemoryBudget budget(64 * MiB, 4, c.allowance);
        ImapLineAssembler a(&budget, c.spare);
        budget.add_received(head.size());
        auto used = a.feed(as_bytes(head));
        ASSERT_TRUE(used);
        ASSERT_TRUE(a.in_literal());
        if (c.room_at_once)
            EXPECT_GE(budget.held(), c.literal + c.spare);
        else
            EXPECT_LT(budget.held(), 64 * 1024);

        ByteView rest = as_bytes(line).subspan(*used);
        while (!rest.empty() && !a.complete()) {
            ByteView piece = rest.first(std::min(c.chunk, rest.size()));
            budget.add_received(piece.size());
            used = a.feed(piece);
            ASSERT_TRUE(used) << used.error().detail;
            rest = rest.subspan(*used);
        }
        ASSERT_TRUE(a.complete());
        Bytes taken = a.take_line();
        EXPECT_EQ(as_text(taken), line);
        EXPECT_LE(taken.capacity(), line.size() + 256 + c.spare);
        if (c.room_at_once) {
            EXPECT_GE(taken.capacity(), line.size() + c.spare);
        }
        EXPECT_EQ(budget.held(), heap_size_of(taken));
    }
}

// A line read into the block of one before (a session keeps it between the
// lines of an answer) starts empty in that block, which the line's budget
// is charged for from the start; a budget with no room for it drops it, and
// the line grows from nothing as it would have.
TEST(ImapLineAssembler, ReadsIntoTheBlockOfALineBefore) {
    const std::string line = "* 3 FETCH (UID 5 BODY[TEXT] {5}\r\nhello)\r\n";
    struct Case {
        std::size_t allowance;
        bool kept;
    };
    for (const Case c : {Case{64 * 1024, true}, Case{1024, false}}) {
        SCOPED_TRACE(c.allowance);
        Bytes room(4096, 'x');
        const std::uint8_t* block = room.data();
        MemoryBudget budget(64 * 1024, 0, c.allowance);
        ImapLineAssembler a(&budget, 0, std::move(room));
        EXPECT_EQ(budget.held(), c.kept ? heap_size(4096) : 0);
        auto used = a.feed(as_bytes(line));
        ASSERT_TRUE(used) << used.error().detail;
        ASSERT_TRUE(a.complete());
        Bytes taken = a.take_line();
        EXPECT_EQ(as_text(taken), line);
        EXPECT_EQ(taken.data() == block, c.kept);
        EXPECT_EQ(budget.held(), heap_size_of(taken));
    }
}
