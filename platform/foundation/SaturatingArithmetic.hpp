#pragma once

#include <concepts>
#include <limits>

// Integer arithmetic that clamps at the limits of the type instead of
// overflowing: counters and byte totals that must never wrap.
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

}  // namespace platform
