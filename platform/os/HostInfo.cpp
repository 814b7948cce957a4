// Facts about the machine and the running process.
#include "platform/os/HostInfo.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "platform/foundation/Numbers.hpp"
#include "platform/foundation/Text.hpp"

namespace platform::os {
namespace {

std::optional<std::string> readFirstLine(const char* path) {
    std::ifstream in(path);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    // Device-tree strings end with a zero byte.
    while (!line.empty() && line.back() == '\0') line.pop_back();
    line = platform::text::trimmingWhitespaceAndNewlines(platform::text::validUTF8(line));
    if (line.empty()) return std::nullopt;
    return line;
}

/// The value of the first "key : value" line of a /proc file whose key is `key`.
std::optional<std::string> procField(const char* path, const std::string& key) {
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        auto colon = line.find(':');
        if (colon == std::string::npos) continue;
        // Trimming removes the tabs that /proc/cpuinfo puts before the colon. The rest must equal
        // the key in full.
        if (platform::text::trimmingWhitespaceAndNewlines(line.substr(0, colon)) != key) continue;
        std::string value = platform::text::trimmingWhitespaceAndNewlines(line.substr(colon + 1));
        if (value.empty()) return std::nullopt;
        return platform::text::validUTF8(value);
    }
    return std::nullopt;
}

/// A "VmRSS:   1234 kB" style field of /proc/self/status, in bytes.
std::optional<std::uint64_t> statusKilobytes(const std::string& key) {
    auto value = procField("/proc/self/status", key);
    if (!value) return std::nullopt;
    unsigned long long kilobytes = 0;
    // The scan stops at the " kB" after the digits. The kernel's kB is 1024 bytes, so "1234 kB"
    // gives 1263616.
    if (std::sscanf(value->c_str(), "%llu", &kilobytes) != 1) return std::nullopt;
    return static_cast<std::uint64_t>(kilobytes) * 1024;
}

std::string withoutTrailingZeros(std::string text) {
    // Without a point the zeros are significant: "100" must stay, while "1.50" becomes "1.5" and
    // "2.00" becomes "2".
    if (text.find('.') == std::string::npos) return text;
    while (!text.empty() && text.back() == '0') text.pop_back();
    if (!text.empty() && text.back() == '.') text.pop_back();
    return text;
}

}  // namespace

std::string operatingSystemVersionString() {
    utsname names{};
    std::string release = uname(&names) == 0 ? names.release : "unknown";
    std::ifstream in("/etc/os-release");
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("PRETTY_NAME=")) continue;
        // 12 is the length of "PRETTY_NAME=". The quotes are removed only as a matching pair.
        std::string value = line.substr(12);
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
            value = value.substr(1, value.size() - 2);
        }
        value = platform::text::validUTF8(value);
        if (!value.empty()) return release + " (" + value + ")";
    }
    return release;
}

std::string machineArchitecture() {
    utsname names{};
    if (uname(&names) != 0) return "unknown";
    return names.machine;
}

std::optional<std::string> cpuBrandString() { return procField("/proc/cpuinfo", "model name"); }

std::optional<std::string> hardwareModel() {
    if (auto product = readFirstLine("/sys/devices/virtual/dmi/id/product_name")) return product;
    return readFirstLine("/proc/device-tree/model");
}

int activeProcessorCount() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // The affinity mask counts the CPUs this process may run on, so one pinned to two of eight
    // gets 2. If the call fails, the number of online CPUs is used.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return count;
    }
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<int>(online) : 1;
}

int processorCount() {
    long configured = sysconf(_SC_NPROCESSORS_CONF);
    return configured > 0 ? static_cast<int>(configured) : activeProcessorCount();
}

std::uint64_t physicalMemoryBytes() {
    long pages = sysconf(_SC_PHYS_PAGES);
    long pageSize = sysconf(_SC_PAGE_SIZE);
    // sysconf() reports failure as -1, which would become a huge number in the unsigned product.
    if (pages <= 0 || pageSize <= 0) return 0;
    return static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(pageSize);
}

std::optional<std::uint64_t> residentMemoryBytes() {
    std::ifstream in("/proc/self/statm");
    unsigned long long size = 0, resident = 0;
    // statm counts in pages, and its second field is the resident size, so the result needs the
    // page size.
    if (!(in >> size >> resident)) return statusKilobytes("VmRSS");
    long pageSize = sysconf(_SC_PAGE_SIZE);
    if (pageSize <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(pageSize);
}

std::optional<std::uint64_t> peakResidentMemoryBytes() {
    if (auto peak = statusKilobytes("VmHWM")) return peak;
    rusage usage{};
    if (getrusage(RUSAGE_SELF, &usage) != 0) return std::nullopt;
    // Linux gives `ru_maxrss` in kilobytes.
    return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

std::string formatMemoryByteCount(std::uint64_t bytes) {
    if (bytes == 0) return "Zero KB";
    if (bytes == 1) return "1 byte";
    if (bytes < 1024) return std::to_string(bytes) + " bytes";
    static const char* const units[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
    double value = static_cast<double>(bytes) / 1024.0;
    std::size_t unit = 0;
    while (value >= 1024.0 && unit + 1 < std::size(units)) {
        value /= 1024.0;
        ++unit;
    }
    // Larger units show more decimals: 1572864 bytes is 1536 KB, then 1.5 at one decimal, and
    // reads "1.5 MB".
    int decimals = unit == 0 ? 0 : (unit == 1 ? 1 : 2);
    std::string number = withoutTrailingZeros(platform::numbers::fixed(value, decimals));
    // Rounding can reach the next unit ("1024 KB" reads "1 MB").
    if (number == "1024" && unit + 1 < std::size(units)) {
        number = "1";
        ++unit;
    }
    return number + " " + units[unit];
}

}  // namespace platform::os
