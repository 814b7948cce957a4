#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace platform::dates {

using Date = std::chrono::system_clock::time_point;

/// Seconds since 2001-01-01 00:00:00 UTC (the platform's reference date).
double timeIntervalSinceReferenceDate(Date date);
Date fromTimeIntervalSinceReferenceDate(double seconds);
double timeIntervalSince1970(Date date);
Date fromTimeIntervalSince1970(double seconds);

/// ISO 8601 in UTC, "2024-05-01T12:30:00Z" (with ".SSS" when fractional is set).
std::string iso8601(Date date, bool fractionalSeconds = false);
/// Parses ISO 8601 with "Z" or a "+hh:mm" offset, fractional seconds optional.
std::optional<Date> parseISO8601(std::string_view text);

/// Local time "HH:mm:ss.SSS".
std::string localTimeOfDayMillis(Date date);

}  // namespace platform::dates
