#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Ostrelline/Foundation/TokenTiming.hpp"

namespace ostrelline {

/// What a streaming engine holds back for custom-vocabulary rescoring:
/// decoded tokens (with global timings) and the audio they were decoded
/// from. Once enough audio has been collected, the completed words are
/// rescored as one segment and appended to the fixed transcript; the last,
/// possibly unfinished word waits for the next segment. Audio is dropped
/// as soon as no held token needs it, so the buffers stay bounded: at most
/// one engine window while nothing is held, and `maxSegmentSeconds` (plus
/// whatever arrived since the last step) otherwise. Not thread-safe: the
/// owning engine serialises access.
class VocabularySegmentBuffer {
public:
    /// Rescores a segment's text given its segment-local timings and the
    /// retained audio; nothing when rescoring did not run.
    using Rescore = std::function<std::optional<std::string>(const std::string& text,
                                                             const std::vector<TokenTiming>& timings,
                                                             std::span<const float> audio)>;

    /// Audio needed before an unforced cut.
    static constexpr double vocabSegmentSeconds = 15.0;
    /// Audio kept before the first held timing after a cut.
    static constexpr double vocabPreRollSeconds = 1.0;
    /// Audio after which a segment is cut even inside one word, so that a
    /// word that never ends cannot hold audio without limit.
    static constexpr double maxSegmentSeconds = 2 * vocabSegmentSeconds;

    /// `windowSamples`: the audio kept while no token is held.
    VocabularySegmentBuffer(int sampleRate, int windowSamples);

    /// The number of leading timings that form the segment: all of them
    /// with `force`; otherwise those before the last word start (a token
    /// beginning with a space) when that start is not the first timing.
    static std::optional<std::size_t> vocabSegmentCut(const std::vector<TokenTiming>& timings, bool force);
    /// The timings that start at or after `segmentStartSeconds`, shifted to
    /// begin there (ends clamped at 0).
    static std::vector<TokenTiming> segmentLocalTimings(const std::vector<TokenTiming>& timings,
                                                        double segmentStartSeconds);

    /// Forgets held audio; the next appended sample has index `globalSample`.
    void restartAudioAt(std::int64_t globalSample);
    void appendAudio(std::span<const float> samples);
    /// Holds a decoded token; a held token that ends after its start is
    /// cut back to it (never before its own start).
    void appendTiming(TokenTiming timing);
    /// Appends text that bypasses rescoring.
    void appendFixedText(const std::string& text);

    /// One rescoring step; returns true when rescoring changed the text.
    bool maybeRescoreSegment(bool force, const Rescore& rescore);

    /// The fixed text followed by the held tokens (untrimmed).
    std::string text() const;
    const std::string& rescoredTranscript() const { return rescoredTranscript_; }
    const std::vector<TokenTiming>& vocabTimings() const { return vocabTimings_; }
    const std::vector<float>& vocabAudio() const { return vocabAudio_; }
    std::int64_t vocabAudioGlobalStart() const { return vocabAudioGlobalStart_; }

    /// Forgets everything; the next sample has index 0.
    void reset();

private:
    /// Removes up to `count` samples from the front of the held audio; the
    /// global start moves by the number actually removed.
    void dropVocabAudio(std::int64_t count);

    int sampleRate_;
    int windowSamples_;
    std::string rescoredTranscript_;
    std::vector<TokenTiming> vocabTimings_;
    std::vector<float> vocabAudio_;
    std::int64_t vocabAudioGlobalStart_ = 0;
};

}  // namespace ostrelline
