#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace ostrelline {

class AppLogger;

/// Describes the machine the runtime runs on.
struct SystemInfo {
    SystemInfo() = delete;

    /// The facts the host summary is made of.
    struct Host {
        std::string osVersion;
        std::string architecture;
        std::optional<std::string> cpuBrand;       // processor name
        std::optional<std::string> hardwareModel;  // machine model, the fallback chip name
        int activeProcessors = 0;
        int processors = 0;
        std::uint64_t physicalMemoryBytes = 0;
        bool translated = false;
    };

    /// The facts of this machine.
    static Host currentHost();
    /// "Linux <version>, arch=<arch>, chip=<name>, cores=<active>/<all>,
    /// mem=<memory>, rosetta=<bool>"; the chip falls back to the hardware
    /// model, then to "UnknownChip".
    static std::string summary(const Host& host);
    static std::string summary();

    /// Writes "Host environment: " + summary() at info level through `logger`
    /// the first time it is called in the process; later calls do nothing.
    static void logOnce(const AppLogger& logger);

    static std::optional<std::uint64_t> currentResidentMemoryBytes();
    static std::optional<std::uint64_t> peakResidentMemoryBytes();

    static constexpr bool isAppleSilicon = false;
    static constexpr bool isIntelMac = false;
};

}  // namespace ostrelline
