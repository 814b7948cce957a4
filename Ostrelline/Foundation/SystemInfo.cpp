// The description of the host the runtime runs on.
#include "Ostrelline/Foundation/SystemInfo.hpp"

#include <mutex>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "platform/os/HostInfo.hpp"

namespace ostrelline {
namespace {

/// Serialises first calls of logOnce so that exactly one line is written.
struct SystemInfoReporter {
    // Guards didLog.
    std::mutex mutex;
    bool didLog = false;

    // The function-local static is built once, even under concurrent first calls, so the flag
    // counts for the whole process, whichever logger is passed.
    static SystemInfoReporter& shared() {
        static SystemInfoReporter reporter;
        return reporter;
    }
};

}  // namespace

// Takes a new snapshot on each call and stores nothing between calls. The brand and model may be
// absent, which summary() has to allow for.
SystemInfo::Host SystemInfo::currentHost() {
    Host host;
    host.osVersion = platform::os::operatingSystemVersionString();
    host.architecture = platform::os::machineArchitecture();
    host.cpuBrand = platform::os::cpuBrandString();
    host.hardwareModel = platform::os::hardwareModel();
    host.activeProcessors = platform::os::activeProcessorCount();
    host.processors = platform::os::processorCount();
    host.physicalMemoryBytes = platform::os::physicalMemoryBytes();
    host.translated = false;  // no binary translation layer on Linux
    return host;
}

std::string SystemInfo::summary(const Host& host) {
    // Brand first, then model, then the fixed text. An empty brand string that is present still
    // wins over the model.
    std::string chip = host.cpuBrand ? *host.cpuBrand : host.hardwareModel ? *host.hardwareModel : "UnknownChip";
    return "Linux " + host.osVersion + ", arch=" + host.architecture + ", chip=" + chip +
           ", cores=" + std::to_string(host.activeProcessors) + "/" + std::to_string(host.processors) +
           ", mem=" + platform::os::formatMemoryByteCount(host.physicalMemoryBytes) +
           ", rosetta=" + (host.translated ? "true" : "false");
}

std::string SystemInfo::summary() { return summary(currentHost()); }

void SystemInfo::logOnce(const AppLogger& logger) {
    auto& reporter = SystemInfoReporter::shared();
    // Held until the line is written, so a second thread waits and then finds didLog set. The
    // mutex is not recursive: the logger must not call logOnce() on the same thread.
    std::lock_guard lock(reporter.mutex);
    if (reporter.didLog) return;
    reporter.didLog = true;
    logger.info("Host environment: " + summary());
}

std::optional<std::uint64_t> SystemInfo::currentResidentMemoryBytes() { return platform::os::residentMemoryBytes(); }

std::optional<std::uint64_t> SystemInfo::peakResidentMemoryBytes() { return platform::os::peakResidentMemoryBytes(); }

}  // namespace ostrelline
