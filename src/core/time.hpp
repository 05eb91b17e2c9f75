#pragma once

#include "core/result.hpp"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrune {

// A point on the UTC time line, to the nanosecond.
struct Instant {
    std::int64_t seconds = 0; // since 1970-01-01T00:00:00Z
    std::uint32_t nanoseconds = 0; // 0 to 999'999'999

    friend auto operator<=>(const Instant&, const Instant&) = default;
};

// Reads an RFC 3339 date and time: "2024-05-06T07:08:09.123+09:00". The offset is required ("Z", "z", "UTC" or
// a numeric "+hh:mm"/"-hh:mm", optionally after blanks); a space or a lower-case "t" may stand for the "T"; the
// fraction of the second takes 1 or more digits (digits beyond nanoseconds are dropped). Errors: "premature end
// of input", "input contains invalid characters", "input is out of range", "trailing input".
Result<Instant> parse_rfc3339(std::string_view text);

// The instant as RFC 3339 text in the local time zone (the offset in force at that instant): the fraction only
// when it is not zero, with 3, 6 or 9 digits (the fewest of these that are exact), then "Z" for a zero offset or
// "+hh:mm"/"-hh:mm". An offset with seconds, or a local date outside the years 0000 to 9999, cannot be written
// so: the instant is then written at UTC, or at the smallest offset that keeps its date in range. Whatever
// parse_rfc3339 reads, this writes as text that parse_rfc3339 reads as the same instant.
std::string format_rfc3339_local(const Instant& instant);

// Local wall-clock time "%H:%M:%S" of an instant given in whole seconds since 1970.
std::string format_local_clock(std::int64_t seconds);

// This moment on the local wall clock. The zone is read afresh each time (the C library does not look at TZ or
// /etc/localtime again by itself), so a zone changed while the program runs shows at once.
struct LocalNow {
    std::string date_time; // "%Y-%m-%d %H:%M:%S"
    long utc_offset_seconds = 0; // east of UTC
};
LocalNow local_now();

} // namespace kestrune
