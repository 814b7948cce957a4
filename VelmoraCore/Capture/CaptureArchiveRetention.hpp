#pragma once

// The running byte total of the capture archive and the rule that picks
// which captures to delete when the archive is over its limit. Scanning and
// deleting the archived data belong to the application.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/foundation/Dates.hpp"

namespace velmora {

/// The bytes currently in the archive, once a scan has established them.
class CaptureArchiveLedger {
public:
    explicit CaptureArchiveLedger(std::optional<std::int64_t> storedBytes = std::nullopt)
        : storedBytes_(storedBytes) {}

    std::optional<std::int64_t> storedBytes() const { return storedBytes_; }
    /// True while no total has been established.
    bool needsScan() const { return !storedBytes_.has_value(); }
    /// Sets the total from a scan (negative totals become 0).
    void reconcile(std::int64_t scannedBytes);
    /// Adds bytes (negative for a deletion); ignored before the first scan.
    /// The total saturates and never falls below 0.
    void add(std::int64_t bytes);
    /// Whether the total is known and above a positive limit.
    bool exceeds(std::int64_t limitBytes) const;

    friend bool operator==(const CaptureArchiveLedger&, const CaptureArchiveLedger&) = default;

private:
    std::optional<std::int64_t> storedBytes_;
};

/// One archived capture as seen by retention.
struct CaptureArchiveEntry {
    std::string id;
    platform::dates::Date modifiedAt;
    std::int64_t byteCount;

    friend bool operator==(const CaptureArchiveEntry&, const CaptureArchiveEntry&) = default;
};

struct CaptureArchiveRetention {
    /// The entries to delete, in order of deletion, to bring the archive to at
    /// most `limitBytes`: oldest first (equal dates in input order), never the
    /// protected entry. Nothing when the limit is below 1 or already met.
    static std::vector<CaptureArchiveEntry> evictions(const std::vector<CaptureArchiveEntry>& entries,
                                                      std::int64_t limitBytes,
                                                      const std::optional<std::string>& protectedID);
};

}  // namespace velmora
