// The "[Profiling] " lines the offline stages write to standard error, and their stage clocks.
#pragma once

#include <chrono>
#include <string>

#include "Ostrelline/Foundation/AppLogger.hpp"

namespace ostrelline::profiling {

/// Writes "[Profiling] " + message + "\n" to standard error in one write;
/// a failed write is logged as a warning through `failureLogger`.
void emitProfileLog(const std::string& message, const AppLogger& failureLogger);

/// Milliseconds of a duration of the monotonic clock.
inline double milliseconds(std::chrono::steady_clock::duration duration) {
    return std::chrono::duration<double, std::milli>(duration).count();
}

/// Seconds of the monotonic clock since `start`.
inline double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace ostrelline::profiling
