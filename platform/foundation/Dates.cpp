// Dates: reference-date seconds and ISO 8601 text.
#include "platform/foundation/Dates.hpp"

#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace platform::dates {
namespace {

using namespace std::chrono;

// 31 years of 365 days plus 8 leap days make 11323 days of 86400 seconds.
constexpr long long referenceDateOffset = 978307200;  // 2001-01-01 minus 1970-01-01, seconds

/// Whole seconds and the fraction are converted apart, so that a value like
/// 1714048200.25 lands exactly on its quarter second.
Date fromSeconds(double seconds, long long offset) {
    // NaN would pass through the clamp and make the integer conversion below undefined, so it
    // counts as zero seconds.
    if (std::isnan(seconds)) seconds = 0;
    // Keep within what the clock's 64-bit nanosecond count since 1970 holds
    // (about 9.2e9 s either way), the offset to 1970 included.
    constexpr double limit = 9.0e9;
    // The clamp acts on seconds since 1970, then the offset comes off again. With the 2001 offset
    // an infinite input ends at 8021692800.
    seconds = std::clamp(seconds + static_cast<double>(offset), -limit, limit) - static_cast<double>(offset);
    // Rounding down keeps the fraction non-negative: -0.25 splits into -1 s and 750000000 ns. If
    // the nanoseconds round up to a full second, the addition below carries it.
    double whole = std::floor(seconds);
    auto nanos = static_cast<long long>(std::llround((seconds - whole) * 1e9));
    auto since1970 = std::chrono::seconds(static_cast<long long>(whole) + offset) + nanoseconds(nanos);
    return Date(duration_cast<system_clock::duration>(since1970));
}

// The reverse of fromSeconds(), split the same way. The offset is subtracted while the seconds are
// still an integer, before any rounding to double.
double secondsSince(Date date, long long offset) {
    auto nanos = duration_cast<nanoseconds>(date.time_since_epoch());
    auto whole = floor<std::chrono::seconds>(nanos);
    return static_cast<double>(whole.count() - offset) + static_cast<double>((nanos - whole).count()) / 1e9;
}

// Accepts exactly `count` decimal digits, so signs and spaces fail. The length test comes first to
// keep reads inside the text. After a false return `value` may be unset or hold a partial number.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    if (at + count > text.size()) return false;
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

}  // namespace

double timeIntervalSinceReferenceDate(Date date) { return secondsSince(date, referenceDateOffset); }

Date fromTimeIntervalSinceReferenceDate(double seconds) { return fromSeconds(seconds, referenceDateOffset); }

double timeIntervalSince1970(Date date) { return secondsSince(date, 0); }

Date fromTimeIntervalSince1970(double seconds) { return fromSeconds(seconds, 0); }

std::string iso8601(Date date, bool fractionalSeconds) {
    // Rounds down, not toward zero, so 1 ms before 1970 prints as 23:59:59.999 of the previous day
    // and the time parts stay non-negative.
    auto millis = floor<milliseconds>(date.time_since_epoch());
    auto days = floor<std::chrono::days>(millis);
    year_month_day ymd{sys_days{days}};
    hh_mm_ss<milliseconds> time{millis - days};
    char buffer[48];
    int n = std::snprintf(buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d", static_cast<int>(ymd.year()),
                          static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                          static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                          static_cast<int>(time.seconds().count()));
    std::string out(buffer, static_cast<std::size_t>(n));
    if (fractionalSeconds) {
        std::snprintf(buffer, sizeof buffer, ".%03d", static_cast<int>(time.subseconds().count()));
        out += buffer;
    }
    out += 'Z';
    return out;
}

std::optional<Date> parseISO8601(std::string_view text) {
    int y, mo, d, h, mi, s;
    // The size test must precede the direct reads of text[4] and later. Evaluation stops at the
    // first failure, so all six numbers are set once this passes.
    if (!digits(text, 0, 4, y) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, mo) || text[7] != '-' ||
        !digits(text, 8, 2, d) || (text[10] != 'T' && text[10] != 't') || !digits(text, 11, 2, h) ||
        text[13] != ':' || !digits(text, 14, 2, mi) || text[16] != ':' || !digits(text, 17, 2, s)) {
        return std::nullopt;
    }
    year_month_day ymd{year{y}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
    // ok() rejects days such as 30 February. Second 60 is let through and carries over: 23:59:60
    // becomes 00:00:00 of the next day.
    if (!ymd.ok() || h > 23 || mi > 59 || s > 60) return std::nullopt;
    std::size_t i = 19;
    double fraction = 0;
    if (i < text.size() && text[i] == '.') {
        double scale = 0.1;
        std::size_t start = ++i;
        while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
            // For ".25" this adds 2 × 0.1 and 5 × 0.01; the total is rounded to whole nanoseconds
            // at the end.
            fraction += (text[i] - '0') * scale;
            scale /= 10;
            ++i;
        }
        if (i == start) return std::nullopt;
    }
    int offsetMinutes = 0;
    if (i < text.size() && (text[i] == 'Z' || text[i] == 'z')) {
        ++i;
    } else if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        int sign = text[i] == '-' ? -1 : 1;
        int oh, om;
        if (!digits(text, i + 1, 2, oh)) return std::nullopt;
        // The colon is optional: +05:30 and +0530 both give 330 minutes. The minutes are not, so
        // +05 alone is refused.
        std::size_t minutesAt = i + 3;
        if (minutesAt < text.size() && text[minutesAt] == ':') ++minutesAt;
        if (!digits(text, minutesAt, 2, om) || oh > 23 || om > 59) return std::nullopt;
        offsetMinutes = sign * (oh * 60 + om);
        i = minutesAt + 2;
    } else {
        // A time without Z or an offset is refused, not taken as local or UTC.
        return std::nullopt;
    }
    if (i != text.size()) return std::nullopt;
    // The offset is subtracted to reach UTC: 14:30 at +02:00 is 12:30.
    auto whole = sys_days{ymd} + hours{h} + minutes{mi} + seconds{s} - minutes{offsetMinutes};
    return Date(duration_cast<system_clock::duration>(whole.time_since_epoch())) +
           duration_cast<system_clock::duration>(nanoseconds(std::llround(fraction * 1e9)));
}

std::string localTimeOfDayMillis(Date date) {
    auto millis = floor<milliseconds>(date.time_since_epoch());
    // localtime_r takes whole seconds, so the milliseconds are split off here and printed
    // separately; rounding down keeps them within 0 to 999.
    auto secs = floor<seconds>(millis);
    time_t t = static_cast<time_t>(secs.count());
    tm local{};
    localtime_r(&t, &local);
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d.%03d", local.tm_hour, local.tm_min, local.tm_sec,
                  static_cast<int>((millis - secs).count()));
    return std::string(buffer);
}

}  // namespace platform::dates
