#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "Ostrelline/ModelHub/DownloadTypes.hpp"

namespace ostrelline {

/// Turns file and byte counts into `DownloadProgress` reports scaled into the
/// share of the whole operation that downloading owns.
struct ProgressReporter {
    DownloadProgressHandler handler;
    /// The fraction reported when every file has been downloaded (0.5 or 1.0).
    double downloadPhaseWeight;

    ProgressReporter(DownloadProgressHandler handler, double downloadPhaseWeight)
        : handler(std::move(handler)), downloadPhaseWeight(downloadPhaseWeight) {}

    /// Hands one report to the handler, when there is one.
    void report(const DownloadProgress& progress) const;

    /// The download-phase report after a file of a sequential download finished.
    void reportFilesDone(int completedFiles, int totalFiles, std::int64_t completedBytes,
                         std::int64_t totalBytes) const;

    /// A byte callback for the file in flight (none without a handler).
    /// `baseBytes` is the listed size of the files before it.
    ByteProgressCallback liveBytesCallback(std::int64_t baseBytes, std::int64_t totalBytes, int fileIndex,
                                           int totalFiles) const;
};

/// Progress of a download that fetches several files at once: sums the bytes
/// of every file in flight under a lock and never lets the fraction go down.
/// The handler runs while the lock is held: it must return quickly and must
/// not call back into the same object.
class ConcurrentProgress : public std::enable_shared_from_this<ConcurrentProgress> {
public:
    static std::shared_ptr<ConcurrentProgress> make(ProgressReporter reporter, std::int64_t totalBytes,
                                                    int totalFiles);

    /// A byte callback for one file (none when the reporter has no handler).
    ByteProgressCallback liveBytesCallback(int fileIndex);
    /// Records that a file finished (`bytes` is its listed size); returns the
    /// number of files finished so far.
    int completeFile(int index, std::int64_t bytes);

    std::int64_t totalBytes() const { return totalBytes_; }
    int totalFiles() const { return totalFiles_; }

private:
    ConcurrentProgress(ProgressReporter reporter, std::int64_t totalBytes, int totalFiles)
        : reporter_(std::move(reporter)), totalBytes_(totalBytes), totalFiles_(totalFiles) {}

    struct Counters {
        std::map<int, std::int64_t> inFlightBytes;
        std::int64_t completedBytes = 0;
        int completedFiles = 0;
        double maxFraction = 0;
    };

    void emitUnlocked(Counters& state, int phaseFiles);

    std::mutex mutex_;
    Counters state_;
    ProgressReporter reporter_;
    std::int64_t totalBytes_;
    int totalFiles_;
};

}  // namespace ostrelline
