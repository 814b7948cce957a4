#pragma once

#include <cstdint>
#include <string>

#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// The failures of a diarizer timeline. Nothing has changed when one is thrown.
class DiarizerTimelineError : public platform::Error {
public:
    enum class Kind {
        misalignedFinalizedPredictions,
        misalignedTentativePredictions,
        /// A configuration or snapshot the timeline cannot work with.
        invalidConfiguration,
    };

    static DiarizerTimelineError misalignedFinalizedPredictions(std::int64_t valueCount, std::int64_t speakerCount) {
        return {Kind::misalignedFinalizedPredictions, valueCount, speakerCount, {}};
    }
    static DiarizerTimelineError misalignedTentativePredictions(std::int64_t valueCount, std::int64_t speakerCount) {
        return {Kind::misalignedTentativePredictions, valueCount, speakerCount, {}};
    }
    static DiarizerTimelineError invalidConfiguration(std::string detail) {
        return {Kind::invalidConfiguration, 0, 0, std::move(detail)};
    }

    Kind kind() const { return kind_; }
    std::int64_t valueCount() const { return valueCount_; }
    std::int64_t speakerCount() const { return speakerCount_; }
    const std::string& detail() const { return detail_; }

    /// "The number of finalized predictions (7) isn't a multiple of the
    /// speaker count (4).", the same for tentative predictions, and
    /// "Invalid diarizer timeline configuration: " followed by the detail.
    std::string description() const override;
    std::string errorDescription() const { return description(); }

    bool operator==(const DiarizerTimelineError& other) const {
        return kind_ == other.kind_ && valueCount_ == other.valueCount_ && speakerCount_ == other.speakerCount_ &&
               detail_ == other.detail_;
    }

private:
    DiarizerTimelineError(Kind kind, std::int64_t valueCount, std::int64_t speakerCount, std::string detail)
        : kind_(kind), valueCount_(valueCount), speakerCount_(speakerCount), detail_(std::move(detail)) {}

    Kind kind_;
    std::int64_t valueCount_;
    std::int64_t speakerCount_;
    std::string detail_;
};

}  // namespace ostrelline
