// The capture archive's byte total and the choice of captures to prune.
#include "VelmoraCore/Capture/CaptureArchiveRetention.hpp"

#include <algorithm>

#include "platform/foundation/SaturatingArithmetic.hpp"

namespace velmora {

void CaptureArchiveLedger::reconcile(std::int64_t scannedBytes) { storedBytes_ = std::max<std::int64_t>(scannedBytes, 0); }

void CaptureArchiveLedger::add(std::int64_t bytes) {
    if (!storedBytes_) return;
    storedBytes_ = std::max<std::int64_t>(platform::saturatingAdd(*storedBytes_, bytes), 0);
}

bool CaptureArchiveLedger::exceeds(std::int64_t limitBytes) const {
    return storedBytes_ && limitBytes > 0 && *storedBytes_ > limitBytes;
}

std::vector<CaptureArchiveEntry> CaptureArchiveRetention::evictions(
    const std::vector<CaptureArchiveEntry>& entries, std::int64_t limitBytes,
    const std::optional<std::string>& protectedID) {
    if (limitBytes < 1 || entries.empty()) return {};
    // The total is kept in 128 bits: exact for any number of 64-bit sizes, so
    // neither the sum nor the subtractions can wrap.
    __int128 total = 0;
    for (const auto& entry : entries) total += entry.byteCount;
    if (total <= limitBytes) return {};

    std::vector<const CaptureArchiveEntry*> oldestFirst;
    oldestFirst.reserve(entries.size());
    for (const auto& entry : entries) oldestFirst.push_back(&entry);
    std::stable_sort(oldestFirst.begin(), oldestFirst.end(),
                     [](const auto* a, const auto* b) { return a->modifiedAt < b->modifiedAt; });

    std::vector<CaptureArchiveEntry> evicted;
    for (const auto* entry : oldestFirst) {
        if (protectedID && entry->id == *protectedID) continue;
        evicted.push_back(*entry);
        total -= entry->byteCount;
        if (total <= limitBytes) break;
    }
    return evicted;
}

}  // namespace velmora
