#pragma once

#include <chrono>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>

// Arithmetic that never overflows: integer sums that clamp at the limits of
// the type (counters and byte totals that must never wrap), bounds checks
// that cannot wrap, seconds turned into clock durations, and reals turned
// into integers without undefined conversions.
namespace platform {

template <std::signed_integral T>
constexpr T saturatingAdd(T a, T b) {
    T result{};
    if (!__builtin_add_overflow(a, b, &result)) return result;
    return b > 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

template <std::signed_integral T>
constexpr T saturatingSubtract(T a, T b) {
    T result{};
    if (!__builtin_sub_overflow(a, b, &result)) return result;
    return b < 0 ? std::numeric_limits<T>::max() : std::numeric_limits<T>::min();
}

/// a × b, or none when it overflows.
template <std::signed_integral T>
constexpr std::optional<T> checkedMultiply(T a, T b) {
    T result{};
    if (__builtin_mul_overflow(a, b, &result)) return std::nullopt;
    return result;
}

/// a + b, or none when it overflows.
template <std::signed_integral T>
constexpr std::optional<T> checkedAdd(T a, T b) {
    T result{};
    if (__builtin_add_overflow(a, b, &result)) return std::nullopt;
    return result;
}

/// Whether [offset, offset + count) lies inside [0, limit), checked without
/// forming the sum (a huge offset or count cannot wrap past the limit).
template <std::signed_integral T>
constexpr bool rangeFits(T offset, T count, T limit) {
    return offset >= 0 && count >= 0 && offset <= limit && count <= limit - offset;
}

/// `seconds` as nanoseconds when they fit in 64 bits; none for NaN, the
/// infinities and anything beyond about ±292 years.
inline std::optional<std::chrono::nanoseconds> nanosecondsIfRepresentable(double seconds) {
    // 2^63 is exact as a double; every double below it converts without overflow.
    constexpr double limit = 9223372036854775808.0;
    const double nanoseconds = seconds * 1e9;
    if (!(nanoseconds < limit && nanoseconds > -limit)) return std::nullopt;
    return std::chrono::nanoseconds(static_cast<std::int64_t>(nanoseconds));
}

/// `seconds` as nanoseconds, clamped to the 64-bit range; NaN gives 0.
inline std::chrono::nanoseconds saturatingNanoseconds(double seconds) {
    if (std::isnan(seconds)) return std::chrono::nanoseconds(0);
    if (auto exact = nanosecondsIfRepresentable(seconds)) return *exact;
    return seconds > 0 ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds::min();
}

/// The integer nearest to `value` toward zero, clamped to the limits of
/// the type; NaN gives 0.
template <std::signed_integral T>
constexpr T saturatingCast(double value) {
    if (value != value) return 0;
    if (value >= static_cast<double>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
    if (value <= static_cast<double>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
    return static_cast<T>(value);
}

}  // namespace platform
