#pragma once

#include <cstdint>
#include <optional>

#include "Ostrelline/ASR/Language.hpp"
#include "Ostrelline/Foundation/ASRConfig.hpp"
#include "Ostrelline/Foundation/TdtConfig.hpp"

namespace ostrelline {

/// One live stream of sliding-window transcription: the window geometry
/// (centre chunk, left and right context, in seconds), when text counts as
/// confirmed, the decoding configuration of the offline engine and an
/// optional language hint. Stored as given; `validate()` checks it.
struct SlidingWindowAsrConfig {
    /// The engine's fixed input: 15 s at 16 kHz.
    static constexpr std::int64_t maxWindowSamples = 240000;

    double chunkSeconds = 11.0;
    /// Carried for callers; no processing step reads it.
    double hypothesisChunkSeconds = 2.0;
    double leftContextSeconds = 2.0;
    double rightContextSeconds = 2.0;
    /// Seconds of audio received before any window may be confirmed.
    double minContextForConfirmation = 10.0;
    /// Least window confidence for confirmation.
    double confirmationThreshold = 0.85;
    std::optional<TdtConfig> tdtConfig;
    std::optional<Language> language;

    bool operator==(const SlidingWindowAsrConfig&) const = default;

    /// chunk 11, hypothesis 2, context 2 + 2, confirmation after 10 s at 0.85.
    static const SlidingWindowAsrConfig& defaults();
    /// As `defaults()` with hypothesis 1 and threshold 0.8.
    static const SlidingWindowAsrConfig& streaming();
    /// Chunk `chunkDuration`, hypothesis min(chunk × 0.5, 1) (1 for NaN),
    /// context 2 + 2, confirmation after 10 s at `confirmationThreshold`.
    static SlidingWindowAsrConfig custom(double chunkDuration, double confirmationThreshold);

    SlidingWindowAsrConfig applyingTdtConfig(const TdtConfig& config) const;
    /// None clears the hint.
    SlidingWindowAsrConfig applyingLanguage(std::optional<Language> hint) const;

    /// trunc(left × 16000) + trunc(chunk × 16000) + trunc(right × 16000),
    /// each product and the sum saturating (NaN counts as 0).
    std::int64_t windowSamples() const;
    /// trunc(seconds × 16000), saturating; NaN gives 0.
    static std::int64_t sampleCount(double seconds);
    /// `ASRConfig::defaults()` with this `tdtConfig` (or the default one).
    ASRConfig asrConfig() const;

    /// Throws `SlidingWindowAsrError` invalidConfiguration for a window
    /// longer than `maxWindowSamples`, a centre chunk under one sample, and
    /// negative or non-finite durations (which would never advance).
    void validate() const;
};

}  // namespace ostrelline
