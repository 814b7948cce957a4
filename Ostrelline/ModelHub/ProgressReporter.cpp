// Download progress from file and byte counts.
#include "Ostrelline/ModelHub/ProgressReporter.hpp"

#include <algorithm>

namespace ostrelline {

void ProgressReporter::report(const DownloadProgress& progress) const {
    if (handler) handler(progress);
}

void ProgressReporter::reportFilesDone(int completedFiles, int totalFiles, std::int64_t completedBytes,
                                       std::int64_t totalBytes) const {
    double ratio = 1;
    if (totalFiles > 0) {
        ratio = totalBytes >= 1 ? static_cast<double>(completedBytes) / static_cast<double>(totalBytes)
                                : static_cast<double>(completedFiles) / static_cast<double>(totalFiles);
        ratio = std::min(ratio, 1.0);
    }
    report(DownloadProgress(downloadPhaseWeight * ratio, DownloadPhase::downloading(completedFiles, totalFiles)));
}

ByteProgressCallback ProgressReporter::liveBytesCallback(std::int64_t baseBytes, std::int64_t totalBytes,
                                                         int fileIndex, int totalFiles) const {
    if (!handler) return {};
    return [handler = handler, weight = downloadPhaseWeight, baseBytes, totalBytes, fileIndex, totalFiles](
               std::int64_t bytes, std::int64_t) {
        const std::int64_t overall = baseBytes + bytes;
        if (totalBytes < 1) return;
        const double ratio =
            totalFiles < 1 ? 1.0 : std::min(static_cast<double>(overall) / static_cast<double>(totalBytes), 1.0);
        handler(DownloadProgress(weight * ratio, DownloadPhase::downloading(fileIndex, totalFiles)));
    };
}

std::shared_ptr<ConcurrentProgress> ConcurrentProgress::make(ProgressReporter reporter, std::int64_t totalBytes,
                                                             int totalFiles) {
    return std::shared_ptr<ConcurrentProgress>(new ConcurrentProgress(std::move(reporter), totalBytes, totalFiles));
}

ByteProgressCallback ConcurrentProgress::liveBytesCallback(int fileIndex) {
    if (!reporter_.handler) return {};
    return [self = shared_from_this(), fileIndex](std::int64_t bytes, std::int64_t) {
        if (self->totalBytes_ <= 0) return;
        std::lock_guard lock(self->mutex_);
        self->state_.inFlightBytes[fileIndex] = bytes;
        self->emitUnlocked(self->state_, self->state_.completedFiles);
    };
}

int ConcurrentProgress::completeFile(int index, std::int64_t bytes) {
    std::lock_guard lock(mutex_);
    state_.inFlightBytes.erase(index);
    state_.completedBytes += std::max<std::int64_t>(bytes, 0);
    state_.completedFiles += 1;
    emitUnlocked(state_, state_.completedFiles);
    return state_.completedFiles;
}

void ConcurrentProgress::emitUnlocked(Counters& state, int phaseFiles) {
    std::int64_t done = state.completedBytes;
    for (const auto& [index, bytes] : state.inFlightBytes) done += bytes;
    double ratio = 1;
    if (totalFiles_ > 0) {
        ratio = totalBytes_ >= 1 ? static_cast<double>(done) / static_cast<double>(totalBytes_)
                                 : static_cast<double>(phaseFiles) / static_cast<double>(totalFiles_);
        ratio = std::min(ratio, 1.0);
    }
    state.maxFraction = std::max(state.maxFraction, reporter_.downloadPhaseWeight * ratio);
    if (reporter_.handler) {
        reporter_.handler(DownloadProgress(state.maxFraction, DownloadPhase::downloading(phaseFiles, totalFiles_)));
    }
}

}  // namespace ostrelline
