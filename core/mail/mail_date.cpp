/*
 * Turns the text of a mail date into Unix milliseconds in one left-to-right pass without
 * backtracking. A cursor is handed from step to step: each takes its token, checks its width and
 * range, and skips the blanks and comments after it, so the order of calls is the grammar itself.
 * The first mismatch gives up on the whole text. Only when everything has been consumed are the
 * fields combined and moved to UTC.
 */
#include "mail/mail_date.hpp"

#include "common/time.hpp"

#include <array>

namespace orvan::mail {

namespace {

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

bool is_letter(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

char upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Cursor over a text it does not own, so the text must outlive it. Tokens are returned as views
// into that text, and a failed match leaves the position unchanged.
class Reader {
public:
    explicit Reader(std::string_view text) : text_(text) {}

    // Folding white space and comments, nested comments and quoted pairs
    // included. False for a comment that is never closed.
    bool skip_cfws() {
        int depth = 0;
        while (pos_ < text_.size()) {
            char c = text_[pos_];
            if (depth > 0) {
                if (c == '\\') {
                    // The escaped byte is skipped with its backslash, so "\)" closes nothing. The
                    // clamp keeps a backslash at the very end from pushing the position past the
                    // text, which at_end() and run() rely on.
                    pos_ = std::min(pos_ + 2, text_.size());
                    continue;
                }
                depth += c == '(' ? 1 : c == ')' ? -1 : 0;
                ++pos_;
            } else if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++pos_;
            } else if (c == '(') {
                depth = 1;
                ++pos_;
            } else {
                break;
            }
        }
        // True also when nothing was skipped, so separators are optional wherever the tokens
        // differ in kind: "1Jan2024" reads like "1 Jan 2024".
        return depth == 0;
    }

    std::string_view letters() { return run(is_letter); }
    std::string_view digits() { return run(is_digit); }

    bool take(char c) {
        if (pos_ < text_.size() && text_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }

    std::optional<char> peek() const {
        return pos_ < text_.size() ? std::optional<char>(text_[pos_]) : std::nullopt;
    }

    bool at_end() const { return pos_ == text_.size(); }

private:
    // Takes the longest run, which may be empty; callers judge its length. Digits are therefore
    // never split: "123" is one token of three, not a two-digit number and a rest.
    std::string_view run(bool (*accept)(char)) {
        std::size_t start = pos_;
        while (pos_ < text_.size() && accept(text_[pos_]))
            ++pos_;
        return text_.substr(start, pos_ - start);
    }

    std::string_view text_;
    std::size_t pos_ = 0;
};

// The value of a run of at most four digits.
int number(std::string_view digits) {
    // Callers check the length first, so the result is at most 9999 and cannot overflow.
    int value = 0;
    for (char c : digits)
        value = value * 10 + (c - '0');
    return value;
}

// Checks the word alone, in any case; the weekday is not compared with the date.
bool is_day_name(std::string_view name) {
    static constexpr std::array<std::string_view, 7> kDays = {"MON", "TUE", "WED", "THU",
                                                              "FRI", "SAT", "SUN"};
    if (name.size() != 3)
        return false;
    const char u[3] = {upper(name[0]), upper(name[1]), upper(name[2])};
    for (std::string_view day : kDays)
        if (std::string_view(u, 3) == day)
            return true;
    return false;
}

// Offset east of UTC in minutes of an alphabetic zone. Military letters and
// names not listed are -0000, an unknown local offset, as RFC 5322 says.
std::optional<int> named_zone(std::string_view name) {
    struct Zone {
        std::string_view name;
        int minutes;
    };
    static constexpr std::array<Zone, 10> kZones = {{
        {"UT", 0},
        {"GMT", 0},
        {"EST", -5 * 60},
        {"EDT", -4 * 60},
        {"CST", -6 * 60},
        {"CDT", -5 * 60},
        {"MST", -7 * 60},
        {"MDT", -6 * 60},
        {"PST", -8 * 60},
        {"PDT", -7 * 60},
    }};
    // An empty name means the date has no zone and is refused. The upper limit also keeps the copy
    // below within its five bytes.
    if (name.empty() || name.size() > 5)
        return std::nullopt;
    std::array<char, 5> u{};
    for (std::size_t i = 0; i < name.size(); ++i)
        u[i] = upper(name[i]);
    std::string_view key(u.data(), name.size());
    for (const Zone& zone : kZones)
        if (key == zone.name)
            return zone.minutes;
    if (key == "J") // the one letter the military zones leave out
        return std::nullopt;
    return 0;
}

std::optional<int> zone_offset(Reader& in) {
    // An empty optional equals neither sign, so at the end of the text this falls through to the
    // named zones, which refuse the empty name.
    if (auto sign = in.peek(); sign == '+' || sign == '-') {
        in.take(*sign);
        std::string_view d = in.digits();
        if (d.size() != 4)
            return std::nullopt;
        int hours = number(d.substr(0, 2));
        int minutes = number(d.substr(2));
        if (hours > 23 || minutes > 59)
            return std::nullopt;
        int offset = hours * 60 + minutes;
        // The sign applies to hours and minutes together: "-0530" is -(5 * 60 + 30) = -330.
        return *sign == '-' ? -offset : offset;
    }
    return named_zone(in.letters());
}

// Two digits (at least `min_digits`) no larger than `max`.
std::optional<int> two_digits(Reader& in, int max, std::size_t min_digits = 2) {
    std::string_view d = in.digits();
    // The length is tested before the value is computed, which keeps number() within its limit.
    if (d.size() < min_digits || d.size() > 2 || number(d) > max)
        return std::nullopt;
    return number(d);
}

} // namespace

std::optional<std::int64_t> parse_mail_date(std::string_view text) {
    Reader in(text);
    if (!in.skip_cfws())
        return std::nullopt;
    // The day name is optional, but once a letter is seen both a valid name and its comma are
    // required.
    if (auto c = in.peek(); c && is_letter(*c)) {
        if (!is_day_name(in.letters()) || !in.skip_cfws() || !in.take(',') || !in.skip_cfws())
            return std::nullopt;
    }

    std::string_view day_digits = in.digits();
    if (day_digits.empty() || day_digits.size() > 2 || !in.skip_cfws())
        return std::nullopt;
    auto month = month_from_abbreviation(in.letters());
    if (!month || !in.skip_cfws())
        return std::nullopt;
    std::string_view year_digits = in.digits();
    if (year_digits.size() < 2 || year_digits.size() > 4)
        return std::nullopt;
    int year = number(year_digits);
    // The count of digits decides, not the value: "70" and "070" both give 1970, while "0070"
    // stays 70 and fails the range check below.
    if (year_digits.size() == 2)
        year += year < 50 ? 2000 : 1900;
    else if (year_digits.size() == 3)
        year += 1900;
    const int day = number(day_digits);
    // The tests run in this order so that the day is known to be positive before it is converted
    // to unsigned.
    if (year < 1900 || day < 1 || unsigned(day) > days_in_month(year, *month))
        return std::nullopt;

    // Year and hour are both digits, so without a separator they would have been read as one run
    // and refused as too long a year.
    if (!in.skip_cfws())
        return std::nullopt;
    // Mailers that write "9:05:00" for the hour are common enough to read.
    auto hour = two_digits(in, 23, 1);
    if (!hour || !in.skip_cfws() || !in.take(':') || !in.skip_cfws())
        return std::nullopt;
    auto minute = two_digits(in, 59);
    if (!minute || !in.skip_cfws())
        return std::nullopt;
    int second = 0;
    // Seconds are optional; without a second colon they stay 0 and the cursor already stands at
    // the zone.
    if (in.take(':')) {
        if (!in.skip_cfws())
            return std::nullopt;
        // A value of 60 simply carries over in the sum, so 23:59:60 gives the same instant as
        // midnight of the next day.
        auto s = two_digits(in, 60); // 60: a leap second
        if (!s || !in.skip_cfws())
            return std::nullopt;
        second = *s;
    }
    auto offset = zone_offset(in);
    // A comment after the zone, such as "+0100 (CET)", is skipped here; any other remaining text
    // makes the date invalid.
    if (!offset || !in.skip_cfws() || !in.at_end())
        return std::nullopt;

    // The offset is east of UTC, so it is subtracted: 1 Jan 1970 01:00 +0100 gives 3600 - 3600 =
    // 0, which is accepted, while 00:30 +0100 gives -1800 and is refused.
    const std::int64_t seconds = days_from_civil(year, *month, unsigned(day)) * 86400 +
                                 *hour * 3600 + *minute * 60 + second - std::int64_t{*offset} * 60;
    if (seconds < 0)
        return std::nullopt;
    return seconds * 1000;
}

} // namespace orvan::mail
