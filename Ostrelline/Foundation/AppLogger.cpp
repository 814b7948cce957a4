// The runtime's logger: the log sink and the mirrored standard-error lines.
#include "Ostrelline/Foundation/AppLogger.hpp"

#include <atomic>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

#include "platform/foundation/Dates.hpp"
#include "platform/foundation/RawValue.hpp"
#include "platform/os/Log.hpp"

namespace ostrelline {
namespace {

using platform::os::LogLevel;

// A function-local static is built on first use, so a logger constructed during static
// initialization in another source file finds the mutex ready.
std::mutex& subsystemMutex() {
    static std::mutex mutex;
    return mutex;
}

// Returns a reference to shared state; hold subsystemMutex() for as long as the reference is used.
std::string& subsystemValue() {
    static std::string value = AppLogger::libraryLogSubsystem;
    return value;
}

/// The unified-log type of each level: a warning is filed as an error.
LogLevel sinkLevel(AppLogger::Level level) {
    switch (level) {
        case AppLogger::Level::debug: return LogLevel::debug;
        case AppLogger::Level::info: return LogLevel::info;
        case AppLogger::Level::notice: return LogLevel::notice;
        case AppLogger::Level::warning:
        case AppLogger::Level::error: return LogLevel::error;
        case AppLogger::Level::fault: return LogLevel::fault;
    }
    // Reached only for a level outside the enumerators, which is filed as info.
    return LogLevel::info;
}

/// Writes all of `line` to standard error, retrying partial writes. SIGPIPE
/// is held back on this thread while writing, so that a closed pipe is a
/// failed write (EPIPE) and does not end the process.
int writeToStandardError(const std::string& line) {
    sigset_t pipeSignal;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    // Records whether a SIGPIPE was already waiting before the write. Such a signal belongs to
    // someone else and must not be consumed below.
    bool wasPending = false;
    {
        sigset_t pending;
        sigpending(&pending);
        wasPending = sigismember(&pending, SIGPIPE) == 1;
    }
    int failure = 0;
    const char* data = line.data();
    std::size_t remaining = line.size();
    // A write may accept only part of the data: if 60 of 100 bytes go out, the next pass sends the
    // remaining 40 from offset 60.
    while (remaining > 0) {
        ssize_t written = ::write(STDERR_FILENO, data, remaining);
        if (written < 0) {
            // Interrupted by a signal before anything was written, so the same bytes are tried
            // again.
            if (errno == EINTR) continue;
            // Saved at once, since later calls may overwrite errno.
            failure = errno;
            break;
        }
        data += written;
        remaining -= static_cast<std::size_t>(written);
    }
    if (failure == EPIPE && !wasPending) {
        // Consume the SIGPIPE this write raised before unblocking.
        timespec zero{0, 0};
        // The zero timeout makes this a poll, so it returns at once even if no signal is pending.
        sigtimedwait(&pipeSignal, nullptr, &zero);
    }
    // Restores the caller's own mask instead of simply unblocking SIGPIPE, so a thread that had it
    // blocked before keeps it blocked.
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return failure;
}

}  // namespace

std::optional<AppLogger::Level> AppLogger::parse(int rawValue) {
    // The range check must come before the cast, which would otherwise let -1 or 6 through as a
    // Level with no enumerator. The bounds follow the numbering in the header.
    if (rawValue < 0 || rawValue > 5) return std::nullopt;
    return static_cast<Level>(rawValue);
}

const char* AppLogger::levelWord(Level level) {
    // The words are literals, so each view ends in a terminating zero.
    static constexpr platform::RawValueTable<Level, 6> words{{
        {Level::debug, "DEBUG"},
        {Level::info, "INFO"},
        {Level::notice, "NOTICE"},
        {Level::warning, "WARN"},
        {Level::error, "ERROR"},
        {Level::fault, "FAULT"},
    }};
    const std::string_view word = platform::nameOfCase(words, level);
    // An empty view means the table has no entry for the level; "INFO" then stands in, so the
    // result is never null.
    return word.empty() ? "INFO" : word.data();
}

// Returns a copy made under the lock, so the caller's string is unaffected when another thread
// sets a new subsystem.
std::string AppLogger::defaultSubsystem() {
    std::lock_guard lock(subsystemMutex());
    return subsystemValue();
}

void AppLogger::setDefaultSubsystem(std::string subsystem) {
    std::lock_guard lock(subsystemMutex());
    subsystemValue() = std::move(subsystem);
}

AppLogger::AppLogger(std::string category) : subsystem_(defaultSubsystem()), category_(std::move(category)) {}

AppLogger::AppLogger(std::string subsystem, std::string category)
    : subsystem_(std::move(subsystem)), category_(std::move(category)) {}

namespace {
std::atomic<bool>& echoFlag() {
    static std::atomic<bool> flag{true};
    return flag;
}
// Relaxed order is enough because the flag stands alone and guards no other data.
bool echoesToStandardError() { return echoFlag().load(std::memory_order_relaxed); }
}  // namespace

void AppLogger::setEchoesToStandardError(bool enabled) { echoFlag() = enabled; }

void AppLogger::debug(const std::string& message) const { log(Level::debug, message); }
void AppLogger::info(const std::string& message) const { log(Level::info, message); }
void AppLogger::notice(const std::string& message) const { log(Level::notice, message); }
void AppLogger::warning(const std::string& message) const { log(Level::warning, message); }
void AppLogger::error(const std::string& message) const { log(Level::error, message); }
void AppLogger::fault(const std::string& message) const { log(Level::fault, message); }

// Two independent outputs: the sink first, then standard error for the three highest levels. A
// sink that throws is swallowed in the inner block, so the echo below still happens. A notice, for
// example, goes to the sink only.
void AppLogger::log(Level level, const std::string& message) const {
    try {
        auto sink = platform::os::logSink();
        LogLevel type = sinkLevel(level);
        // The sink may be null, and it is asked whether the type is enabled before the record is
        // built, which spares copying the strings for a disabled level.
        if (sink && sink->isEnabled(type)) sink->write({type, subsystem_, category_, message});
    } catch (...) {
        // The logger never fails towards its caller.
    }
    if ((level == Level::warning || level == Level::error || level == Level::fault) && echoesToStandardError()) {
        logToConsoleSynchronously(level, message);
    }
}

std::string AppLogger::consoleLine(Level level, const std::string& category, const std::string& message,
                                   const std::string& timeOfDay) {
    std::string line;
    // The extra 32 bytes cover the fixed text: brackets, prefix, spaces and newline take 21 and
    // the longest level word 6, so 27 at most.
    line.reserve(timeOfDay.size() + category.size() + message.size() + 32);
    line += '[';
    line += timeOfDay;
    line += "] [";
    line += levelWord(level);
    line += "] [Ostrelline.";
    line += category;
    line += "] ";
    line += message;
    line += '\n';
    return line;
}

namespace {
// Atomic because it may be switched off while other threads are logging.
std::atomic<bool> reportConsoleFailures{true};
}  // namespace

void AppLogger::setReportsConsoleFailuresOnStandardOutput(bool enabled) { reportConsoleFailures = enabled; }

// The line is composed in full before writing, so it usually goes out in one write. Exceptions
// stop here, which keeps the logging methods from throwing.
void AppLogger::logToConsoleSynchronously(Level level, const std::string& message) const {
    try {
        std::string timeOfDay = platform::dates::localTimeOfDayMillis(std::chrono::system_clock::now());
        int failure = writeToStandardError(consoleLine(level, category_, message, timeOfDay));
        // Standard error has just failed, so the report goes to standard output. The result of
        // that write is ignored, which ends the chain of reports.
        if (failure != 0 && reportConsoleFailures) {
            std::string report = std::string("Failed to write to stderr: ") + std::strerror(failure) + "\n";
            std::fwrite(report.data(), 1, report.size(), stdout);
            // Flushed at once so that the report does not wait in the buffer.
            std::fflush(stdout);
        }
    } catch (...) {
        // Out of memory while composing the line: nothing more can be done.
    }
}

}  // namespace ostrelline
