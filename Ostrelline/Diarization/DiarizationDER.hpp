#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace ostrelline {

/// One labelled time span of a reference or a hypothesis.
struct DERSpeakerSegment {
    std::string speaker;
    double start = 0;
    double end = 0;

    DERSpeakerSegment(std::string speaker, double start, double end)
        : speaker(std::move(speaker)), start(start), end(end) {}
    bool operator==(const DERSpeakerSegment&) const = default;
};

struct DERResult {
    /// (confusion + falseAlarm + miss) / totalRefSpeech; 0 without reference speech.
    double der = 0;
    /// Seconds.
    double confusion = 0;
    double falseAlarm = 0;
    double miss = 0;
    double totalRefSpeech = 0;
    /// Hypothesis label to the reference label it was matched with (matched labels only).
    std::map<std::string, std::string> mapping{};
};

/// The diarization error rate of a hypothesis against a reference on a
/// fixed frame grid, hypothesis labels matched one to one to reference
/// labels by their common time.
namespace DiarizationDER {

/// Frame f counts for a segment when its centre (f + 0.5) × frameStep lies in
/// [start, end); frames within collar / 2 of a reference boundary are left out
/// of the scoring (not of the matching). Times are placed on the grid to a
/// millionth of a frame, so one on a frame centre counts as exactly there
/// (0.035 s at a 10 ms step is the centre of frame 3). A frame step that is not a positive
/// finite number, a negative or non-finite collar, non-finite segment times
/// or a grid of more than 10^8 frames are `std::invalid_argument`.
DERResult compute(const std::vector<DERSpeakerSegment>& ref, const std::vector<DERSpeakerSegment>& hyp,
                  double frameStep, double collar);

}  // namespace DiarizationDER

}  // namespace ostrelline

template <>
struct std::hash<ostrelline::DERSpeakerSegment> {
    std::size_t operator()(const ostrelline::DERSpeakerSegment& segment) const noexcept {
        std::size_t seed = std::hash<std::string>{}(segment.speaker);
        const auto mix = [&seed](std::size_t value) { seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2); };
        mix(std::hash<double>{}(segment.start));
        mix(std::hash<double>{}(segment.end));
        return seed;
    }
};
