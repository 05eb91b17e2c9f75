/*
 * Converts between instants (seconds from 1970-01-01 UTC plus nanoseconds) and RFC 3339 text, and
 * writes wall-clock text in the local zone. Reading walks the text once with a Scanner, checks the
 * ranges only after the whole text has matched, then turns the calendar date into a day count and
 * subtracts the offset. Writing goes the other way through the C library's conversion, where
 * writable_parts picks an offset the reader can take back. Reading does not depend on the
 * process's time zone; writing does.
 */
#include "core/time.hpp"

#include <cstdio>
#include <ctime>

namespace kestrune {

namespace {

    // Days from 1970-01-01 in the Gregorian calendar, negative before it. Years are counted from
    // March, so the leap day comes last and needs no special case. For 1970-01-01 the year becomes
    // 1969, era 4, year_of_era 369, day_of_year 306 and day_of_era 135080; 4 * 146097 + 135080 -
    // 719468 = 0.
    constexpr std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day)
    {
        year -= month <= 2 ? 1 : 0;
        // Division truncates toward zero, so negative years are moved down first: January of year
        // 0 counts as year -1 and must give era -1, not 0, to keep year_of_era within 0 to 399.
        const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
        const auto year_of_era = static_cast<unsigned>(year - era * 400);
        // March is month 0 here. The fraction 153/5 reproduces the run of 31 and 30 day months:
        // April gives (153 + 2) / 5 = 31, May (306 + 2) / 5 = 61.
        const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
        const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
        return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
    }

    constexpr bool is_leap(int year)
    {
        return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    }

    // The month must already be within 1 to 12, since it indexes the table unchecked.
    int days_in_month(int year, int month)
    {
        static constexpr int DAYS[] = { 31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31 };
        return month == 2 && is_leap(year) ? 29 : DAYS[month - 1];
    }

    // A forward-only cursor over text it does not own. peek() does no bounds check, so at_end()
    // has to be asked first.
    class Scanner {
    public:
        explicit Scanner(std::string_view text)
            : m_text(text)
        {
        }

        bool at_end() const { return m_pos >= m_text.size(); }
        char peek() const { return m_text[m_pos]; }
        void advance() { ++m_pos; }

        // Reads exactly `count` digits; a sign or blank is refused. On failure the digits already
        // read stay consumed, which is harmless as the parser gives up at the first error.
        Result<int> digits(int count)
        {
            int value = 0;
            for (int i = 0; i < count; ++i) {
                if (at_end())
                    return fail("premature end of input");
                if (peek() < '0' || peek() > '9')
                    return fail("input contains invalid characters");
                value = value * 10 + (peek() - '0');
                ++m_pos;
            }
            return value;
        }

        Status literal(char c)
        {
            if (at_end())
                return fail("premature end of input");
            if (peek() != c)
                return fail("input contains invalid characters");
            ++m_pos;
            return {};
        }

        // The word must be given in upper case, because only the text's letters are raised. The
        // position moves only on a full match, so another form can be tried after a false.
        bool take_word_ignoring_case(std::string_view word)
        {
            if (m_text.size() - m_pos < word.size())
                return false;
            for (std::size_t i = 0; i < word.size(); ++i) {
                char c = m_text[m_pos + i];
                if (c >= 'a' && c <= 'z')
                    c = static_cast<char>(c - 'a' + 'A');
                if (c != word[i])
                    return false;
            }
            m_pos += word.size();
            return true;
        }

    private:
        std::string_view m_text;
        std::size_t m_pos = 0;
    };

    struct LocalParts {
        std::tm fields {};
        long offset = 0; // seconds east of UTC
    };

    // Splits an instant into calendar fields together with the offset that was in force at that
    // instant, summer time included.
    LocalParts local_parts(std::int64_t seconds)
    {
        LocalParts parts;
        const auto t = static_cast<std::time_t>(seconds);
        if (::localtime_r(&t, &parts.fields) != nullptr) {
            parts.offset = parts.fields.tm_gmtoff;
        } else {
            // Beyond what the C library can convert: show the instant in UTC rather than fail.
            ::gmtime_r(&t, &parts.fields);
            parts.offset = 0;
        }
        return parts;
    }

    // The text form holds four-digit years and offsets in whole minutes, and the reader takes nothing else. Near
    // the ends of that range a local zone can push the date past it, and zones of the past (local mean time) have
    // offsets with seconds; those instants are written at UTC instead, or, beyond year 0 or 9999 at UTC, at the
    // smallest whole-minute offset that keeps the date in range, so that every written time reads back as the
    // same instant.
    LocalParts writable_parts(std::int64_t seconds)
    {
        LocalParts parts = local_parts(seconds);
        const int year = parts.fields.tm_year + 1900;
        if (year >= 0 && year <= 9999 && parts.offset % 60 == 0)
            return parts;
        // The first second of year 0 and the last second of year 9999, both at UTC.
        constexpr std::int64_t FIRST = days_from_civil(0, 1, 1) * 86400;
        constexpr std::int64_t LAST = days_from_civil(10000, 1, 1) * 86400 - 1;
        // Rounds up to a full minute, so the shift never falls short of the range: 1 gives 60, 60
        // stays 60, 61 gives 120.
        auto whole_minutes = [](std::int64_t s) { return (s + 59) / 60 * 60; };
        // Stays 0 for an instant within range at UTC. One hour past LAST gives -3600, written as
        // 9999-12-31T23:59:59-01:00.
        std::int64_t offset = 0;
        if (seconds < FIRST)
            offset = whole_minutes(FIRST - seconds);
        else if (seconds > LAST)
            offset = -whole_minutes(seconds - LAST);
        const auto shifted = static_cast<std::time_t>(seconds + offset);
        ::gmtime_r(&shifted, &parts.fields);
        parts.offset = static_cast<long>(offset);
        return parts;
    }

    // Writes the last two digits of a non-negative value, zero-padded: 7 gives "07".
    void append_two(std::string& out, int value)
    {
        out += static_cast<char>('0' + value / 10 % 10);
        out += static_cast<char>('0' + value % 10);
    }

} // namespace

Result<Instant> parse_rfc3339(std::string_view text)
{
    Scanner in(text);
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
    std::uint32_t nanoseconds = 0;
    int offset_sign = 1;
    int offset_hours = 0;
    int offset_minutes = 0;

    // Drops the value from the Result so that KESTRUNE_TRY_VOID can be used for the numeric
    // fields.
    auto take = [&](int count, int& out) -> Status {
        KESTRUNE_TRY(value, in.digits(count));
        out = value;
        return {};
    };

    KESTRUNE_TRY_VOID(take(4, year));
    KESTRUNE_TRY_VOID(in.literal('-'));
    KESTRUNE_TRY_VOID(take(2, month));
    KESTRUNE_TRY_VOID(in.literal('-'));
    KESTRUNE_TRY_VOID(take(2, day));
    if (in.at_end())
        return fail("premature end of input");
    if (in.peek() != 'T' && in.peek() != 't' && in.peek() != ' ')
        return fail("input contains invalid characters");
    in.advance();
    KESTRUNE_TRY_VOID(take(2, hour));
    KESTRUNE_TRY_VOID(in.literal(':'));
    KESTRUNE_TRY_VOID(take(2, minute));
    KESTRUNE_TRY_VOID(in.literal(':'));
    KESTRUNE_TRY_VOID(take(2, second));

    if (!in.at_end() && in.peek() == '.') {
        in.advance();
        if (in.at_end())
            return fail("premature end of input");
        if (in.peek() < '0' || in.peek() > '9')
            return fail("input contains invalid characters");
        // The first digit is worth 100,000,000 ns, so ".5" gives 500,000,000. After nine digits
        // the scale reaches 0: further digits are accepted but add nothing, so the fraction is
        // cut, not rounded.
        std::uint32_t scale = 100'000'000;
        while (!in.at_end() && in.peek() >= '0' && in.peek() <= '9') {
            nanoseconds += static_cast<std::uint32_t>(in.peek() - '0') * scale;
            scale /= 10;
            in.advance();
        }
    }

    // Blanks may stand between the time and its offset.
    while (!in.at_end() && (in.peek() == ' ' || in.peek() == '\t'))
        in.advance();
    if (in.at_end())
        return fail("premature end of input"); // no offset: a local time names no instant
    // "Z" and "UTC" leave the offset at zero. The branch for the word is empty because the call in
    // its condition has already moved past it.
    if (in.peek() == 'Z' || in.peek() == 'z') {
        in.advance();
    } else if (in.take_word_ignoring_case("UTC")) {
    } else if (in.peek() == '+' || in.peek() == '-') {
        offset_sign = in.peek() == '-' ? -1 : 1;
        in.advance();
        KESTRUNE_TRY_VOID(take(2, offset_hours));
        KESTRUNE_TRY_VOID(in.literal(':'));
        KESTRUNE_TRY_VOID(take(2, offset_minutes));
    } else {
        return fail("input contains invalid characters");
    }
    if (!in.at_end())
        return fail("trailing input");

    // The month is tested first, so the short-circuit keeps days_in_month from indexing outside
    // its table. A leap second written as 60 is refused.
    if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59
        || second > 59 || offset_hours > 23 || offset_minutes > 59)
        return fail("input is out of range");

    // The offset is what local time is ahead of UTC, hence subtracted: 12:00:00+02:00 gives 7200
    // and names 10:00:00 UTC.
    const std::int64_t offset = offset_sign * (offset_hours * 3600 + offset_minutes * 60);
    Instant instant;
    instant.seconds = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400
        + hour * 3600 + minute * 60 + second - offset;
    instant.nanoseconds = nanoseconds;
    return instant;
}

std::string format_rfc3339_local(const Instant& instant)
{
    const LocalParts local = writable_parts(instant.seconds);
    const std::tm& t = local.fields;
    std::string out;
    const int year = t.tm_year + 1900;
    if (year >= 0 && year <= 9999) {
        append_two(out, year / 100);
        append_two(out, year % 100);
    } else {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "%+05d", year);
        out += buffer;
    }
    out += '-';
    append_two(out, t.tm_mon + 1);
    out += '-';
    append_two(out, t.tm_mday);
    out += 'T';
    append_two(out, t.tm_hour);
    out += ':';
    append_two(out, t.tm_min);
    out += ':';
    append_two(out, t.tm_sec);

    const std::uint32_t ns = instant.nanoseconds;
    // A zero fraction is left out; otherwise the shortest of three, six or nine digits that loses
    // nothing is used: 500,000,000 gives ".500", 1,000 gives ".000001".
    if (ns != 0) {
        char buffer[16];
        if (ns % 1'000'000 == 0)
            std::snprintf(buffer, sizeof buffer, ".%03u", ns / 1'000'000);
        else if (ns % 1'000 == 0)
            std::snprintf(buffer, sizeof buffer, ".%06u", ns / 1'000);
        else
            std::snprintf(buffer, sizeof buffer, ".%09u", ns);
        out += buffer;
    }

    if (local.offset == 0) {
        out += 'Z';
    } else {
        // The sign is written apart, so the digits come from a non-negative number: -5400 gives
        // "-01:30".
        const long magnitude = local.offset < 0 ? -local.offset : local.offset;
        out += local.offset < 0 ? '-' : '+';
        append_two(out, static_cast<int>(magnitude / 3600));
        out += ':';
        append_two(out, static_cast<int>(magnitude / 60 % 60));
    }
    return out;
}

std::string format_local_clock(std::int64_t seconds)
{
    // Binding the reference to a member keeps the whole returned temporary alive until the
    // function ends.
    const std::tm& t = local_parts(seconds).fields;
    std::string out;
    append_two(out, t.tm_hour);
    out += ':';
    append_two(out, t.tm_min);
    out += ':';
    append_two(out, t.tm_sec);
    return out;
}

// The zone setting is read afresh first, since localtime_r is not required to do that itself. The
// text and the offset come from the same conversion, so they agree even around a clock change.
LocalNow local_now()
{
    ::tzset();
    const std::time_t now = std::time(nullptr);
    std::tm local {};
    ::localtime_r(&now, &local);
    char text[64];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local);
    return LocalNow { std::string(text, length), local.tm_gmtoff };
}

} // namespace kestrune
