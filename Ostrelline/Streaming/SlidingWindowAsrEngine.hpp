/*
 * Separates sliding-window transcription from the concrete recogniser and vocabulary session
 * through two abstract interfaces. The first turns a padded window into tokens, frames and
 * confidences, and offers the operations that remove repeats and make text, timings and a
 * confidence from such lists. The second takes text, timings and the audio and may return a
 * rescored result. The decoder state belongs to the caller and is passed in by reference, so the
 * adapters keep no stream position. Each adapter holds just a shared pointer and forwards to it,
 * so that pointer must be non-null.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Ostrelline/ASR/TDT/AsrManager.hpp"
#include "Ostrelline/ASR/TDT/TdtDecoderState.hpp"
#include "Ostrelline/ASR/TDT/TdtTokenOperations.hpp"
#include "Ostrelline/Foundation/TokenTiming.hpp"
#include "Ostrelline/Vocabulary/VocabularyBoostingSession.hpp"
#include "Ostrelline/Vocabulary/VocabularyRescorer.hpp"

namespace ostrelline {

/// What sliding-window transcription needs of the offline TDT engine: one
/// padded window decoded from a carried decoder state, and the token
/// operations around it. `AsrManagerWindowEngine` forwards to an
/// `AsrManager`; tests give scripted results. Implementations are
/// thread-safe.
class SlidingWindowAsrEngine {
public:
    /// A decoded window: token ids with their frames within the window and
    /// their confidences.
    struct Decoded {
        // The three vectors run in parallel: index i refers to the same token in each, so an entry
        // removed from one must be removed from all.
        std::vector<int> tokens;
        // Counted from the start of the padded window, so a caller needs the window's own position
        // to place a token in the stream.
        std::vector<int> frames;
        std::vector<float> confidences;
    };

    // Virtual so that deleting through the interface also runs the adapter's destructor, which
    // gives up its share of the manager.
    virtual ~SlidingWindowAsrEngine() = default;

    /// Layers of a fresh decoder state for the loaded set (1 for a
    /// `tdtCtc110m` set, else 2).
    virtual int decoderLayerCount() const = 0;
    /// The configured sample rate.
    virtual std::int64_t sampleRate() const = 0;
    virtual AsrManager::FrameAlignedAudio frameAlignedAudio(const std::vector<float>& samples,
                                                            bool allowAlignment) const = 0;
    // `decoderState` is a mutable reference because decoding carries on from it. Windows of one
    // stream should pass the same object in order; separate streams need separate states.
    virtual Decoded executeMLInferenceWithTimings(const std::vector<float>& paddedSamples,
                                                  TdtDecoderState& decoderState,
                                                  const AsrManager::InferenceOptions& options) = 0;
    // The timestamp lists are optional, so token lists without frame positions can be passed too.
    virtual TdtTokenOperations::DedupResult removeDuplicateTokenSequence(
        const std::vector<int>& previous, const std::vector<int>& current, int maxOverlap,
        const std::optional<std::vector<int>>& previousTimestamps,
        const std::optional<std::vector<int>>& currentTimestamps, int frameTolerance) const = 0;
    virtual std::string convertTokensToText(const std::vector<int>& ids) const = 0;
    // Takes the three lists of a `Decoded` separately, so a caller can pass them after dropping
    // repeated tokens, provided they still line up.
    virtual std::vector<TokenTiming> createTokenTimings(const std::vector<int>& ids, const std::vector<int>& timestamps,
                                                        const std::vector<float>& confidences) const = 0;
    virtual float calculateConfidence(int tokenCount, bool isEmpty, const std::vector<float>& confidences) const = 0;
    /// Releases the engine's models.
    virtual void cleanup() = 0;
};

/// The production engine: an `AsrManager`.
class AsrManagerWindowEngine final : public SlidingWindowAsrEngine {
public:
    // Shares ownership, so the manager lives at least as long as this adapter. The pointer is
    // dereferenced by the forwarding methods and must not be null.
    explicit AsrManagerWindowEngine(std::shared_ptr<AsrManager> manager) : manager_(std::move(manager)) {}

    // The reference is to the member and ends with the adapter; copy the pointer to keep the
    // manager longer.
    const std::shared_ptr<AsrManager>& manager() const { return manager_; }

    int decoderLayerCount() const override { return manager_->decoderLayerCount(); }
    // Read from the manager on each call, so no second copy of the rate has to be kept in step.
    std::int64_t sampleRate() const override { return manager_->config().sampleRate; }
    AsrManager::FrameAlignedAudio frameAlignedAudio(const std::vector<float>& samples,
                                                    bool allowAlignment) const override {
        // A static function, so unlike the other forwarding calls it does not depend on the state
        // of `manager_`.
        return AsrManager::frameAlignedAudio(samples, allowAlignment);
    }
    Decoded executeMLInferenceWithTimings(const std::vector<float>& paddedSamples, TdtDecoderState& decoderState,
                                          const AsrManager::InferenceOptions& options) override;
    TdtTokenOperations::DedupResult removeDuplicateTokenSequence(
        const std::vector<int>& previous, const std::vector<int>& current, int maxOverlap,
        const std::optional<std::vector<int>>& previousTimestamps,
        const std::optional<std::vector<int>>& currentTimestamps, int frameTolerance) const override {
        return manager_->removeDuplicateTokenSequence(previous, current, maxOverlap, previousTimestamps,
                                                      currentTimestamps, frameTolerance);
    }
    std::string convertTokensToText(const std::vector<int>& ids) const override {
        return manager_->convertTokensToText(ids);
    }
    std::vector<TokenTiming> createTokenTimings(const std::vector<int>& ids, const std::vector<int>& timestamps,
                                                const std::vector<float>& confidences) const override {
        // The interface has no parameter for the fourth argument, so it is passed empty.
        return manager_->createTokenTimings(ids, timestamps, confidences, {});
    }
    float calculateConfidence(int tokenCount, bool isEmpty, const std::vector<float>& confidences) const override {
        return manager_->calculateConfidence(tokenCount, isEmpty, confidences);
    }
    // Acts on the shared manager itself, so other holders of the same `AsrManager` are affected
    // too. The pointer is kept, not reset.
    void cleanup() override { manager_->cleanup(); }

private:
    std::shared_ptr<AsrManager> manager_;
};

/// Custom-vocabulary rescoring of confirmed windows. `BoostingSessionRescorer`
/// forwards to a `VocabularyBoostingSession`.
class SlidingWindowRescorer {
public:
    virtual ~SlidingWindowRescorer() = default;
    virtual std::size_t termCount() const = 0;
    /// Never throws; nothing when there is nothing to change.
    virtual std::optional<VocabularyRescorer::RescoreOutput> rescore(const std::string& text,
                                                                     const std::vector<TokenTiming>& timings,
                                                                     std::span<const float> samples) const = 0;
};

class BoostingSessionRescorer final : public SlidingWindowRescorer {
public:
    // The session must be non-null, since both methods dereference it.
    explicit BoostingSessionRescorer(std::shared_ptr<const VocabularyBoostingSession> session)
        : session_(std::move(session)) {}
    // Counts the entries of the session's term list, so an empty vocabulary gives 0.
    std::size_t termCount() const override { return session_->vocabulary().terms.size(); }
    std::optional<VocabularyRescorer::RescoreOutput> rescore(const std::string& text,
                                                             const std::vector<TokenTiming>& timings,
                                                             std::span<const float> samples) const override {
        // The span does not own its audio and is passed on without a copy, so the caller must keep
        // the samples alive and unchanged during the call.
        return session_->rescore(text, timings, samples);
    }

private:
    // Pointer to const: rescoring goes through the session's const methods, and several rescorers
    // can share one session.
    std::shared_ptr<const VocabularyBoostingSession> session_;
};

}  // namespace ostrelline
