#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Ostrelline/ASR/TDT/FrameToken.hpp"
#include "Ostrelline/ASR/TokenVocabulary.hpp"
#include "Ostrelline/ASR/Unified/UnifiedAsrEngine.hpp"
#include "Ostrelline/ASR/Unified/UnifiedBatchLayout.hpp"
#include "Ostrelline/Foundation/TokenTiming.hpp"

namespace ostrelline {

/// The offline Parakeet Unified recognizer: cuts 16 kHz mono audio into
/// windows of just under 15 s overlapping by 2 s, computes each window's
/// log-mel features, encodes it, decodes it greedily from a reset decoder
/// state, merges the windows' tokens at the seams and turns them into text.
/// Also answers `StreamingAsrManager` by buffering audio and transcribing
/// it all at `finish()`. Thread-safe: calls are serialised.
class UnifiedAsrManager final : public UnifiedAsrEngine {
public:
    struct TranscriptionWithTimings {
        std::string text;
        std::vector<TokenTiming> tokenTimings;
    };

    /// No configuration selects CPU and Neural Engine with low-precision GPU
    /// accumulation allowed. Loads nothing.
    UnifiedAsrManager(std::shared_ptr<const coreml::MLModelConfiguration> configuration, UnifiedConfig config,
                      UnifiedEncoderPrecision encoderPrecision);
    ~UnifiedAsrManager() override;
    UnifiedAsrManager(const UnifiedAsrManager&) = delete;
    UnifiedAsrManager& operator=(const UnifiedAsrManager&) = delete;

    void setMlConfiguration(std::shared_ptr<const coreml::MLModelConfiguration> configuration);
    const UnifiedBatchLayout& layout() const { return layout_; }

    /// The transcript of 16 kHz mono samples (empty for no samples),
    /// rescored when vocabulary boosting is configured.
    std::string transcribe(std::span<const float> samples);
    /// The transcript of a PCM buffer of any format, converted to 16 kHz mono first.
    std::string transcribe(const platform::audio::AudioPCMBuffer& buffer);
    /// The transcript (rescored as by `transcribe`) and the timings of the
    /// tokens as decoded.
    TranscriptionWithTimings transcribeWithTimings(std::span<const float> samples);

    /// Timings of merged tokens: start = timestamp × secondsPerFrame, one
    /// frame long, each cut back to the next token's start (never before its
    /// own start) and the last clipped to `clipDuration`. Tokens without a
    /// piece are skipped; "▁" becomes a space.
    static std::vector<TokenTiming> tokenTimings(const std::vector<FrameToken>& tokens, double secondsPerFrame,
                                                 const TokenVocabulary& vocabulary, std::optional<double> clipDuration);

    // StreamingAsrManager
    std::string displayName() const override;
    void appendAudio(const platform::audio::AudioPCMBuffer& buffer) override;
    void processBufferedAudio() override;
    std::string finish() override;
    std::string getPartialTranscript() const override;

private:
    std::string encoderFile() const override;
    std::optional<std::string> hubVariant() const override;
    void loadModelsFromUnlocked(const std::filesystem::path& directory) override;
    void resetUnlocked() override;
    const char* engineName() const override { return "UnifiedAsrManager"; }

    std::string transcribeUnlocked(std::span<const float> samples);
    /// The text rescored when a session is configured; never throws for rescoring.
    std::string rescoreIfConfigured(std::string text, const std::vector<TokenTiming>& timings,
                                    std::span<const float> samples) const;
    std::vector<TokenTiming> timingsOf(const std::vector<FrameToken>& merged, std::size_t sampleCount) const;
    std::vector<FrameToken> decodedTokens(std::span<const float> samples, UnifiedModelSet& models);
    std::vector<FrameToken> transcribeWindow(std::span<const float> samples, int chunkStart, int chunkEnd,
                                             UnifiedModelSet& models);

    const UnifiedBatchLayout layout_;
    std::vector<float> bufferedSamples_;
    std::string lastTranscript_;
};

}  // namespace ostrelline
