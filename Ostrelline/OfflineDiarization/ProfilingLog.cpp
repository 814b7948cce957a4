// One-write profiling lines on standard error.
#include "Ostrelline/OfflineDiarization/ProfilingLog.hpp"

#include <cerrno>
#include <cstring>

#include <unistd.h>

namespace ostrelline::profiling {

// Sends one prefixed line to standard error, repeating the write while a signal interrupts it
// before any byte is out. Other errors and short writes are not retried; they become warnings on
// the given logger, and the caller gets no status back.
void emitProfileLog(const std::string& message, const AppLogger& failureLogger) {
    const std::string line = "[Profiling] " + message + "\n";
    ssize_t written = 0;
    do {
        written = ::write(STDERR_FILENO, line.data(), line.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
        failureLogger.warning(std::string("Failed to write profiling log: ") + std::strerror(errno));
    } else if (static_cast<std::size_t>(written) < line.size()) {
        failureLogger.warning("Failed to write profiling log: wrote " + std::to_string(written) + " of " +
                              std::to_string(line.size()) + " bytes");
    }
}

}  // namespace ostrelline::profiling
