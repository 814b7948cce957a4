#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Facts about the machine and the running process, from uname, sysconf,
// /proc and /sys.
namespace platform::os {

/// The kernel release with the distribution's name when known,
/// "6.1.0-18-amd64 (Debian GNU/Linux 12 (bookworm))".
std::string operatingSystemVersionString();
/// uname's machine name ("x86_64", "aarch64").
std::string machineArchitecture();
/// The processor's marketing name ("model name" of /proc/cpuinfo), if any.
std::optional<std::string> cpuBrandString();
/// The machine's model name (DMI product name or device-tree model), if any.
std::optional<std::string> hardwareModel();
/// Processors this process may run on (its affinity mask).
int activeProcessorCount();
/// Processors configured in the system.
int processorCount();
std::uint64_t physicalMemoryBytes();
/// Resident memory of this process now, and its peak, in bytes.
std::optional<std::uint64_t> residentMemoryBytes();
std::optional<std::uint64_t> peakResidentMemoryBytes();

/// Byte count in the platform's memory style: 1024-based units, "Zero KB",
/// "1 byte", "993 bytes", "12 KB", "1.8 MB", "15.63 GB" (KB without, MB
/// with one, GB and above with two fraction digits, trailing zeros dropped).
std::string formatMemoryByteCount(std::uint64_t bytes);

}  // namespace platform::os
