#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Ostrelline/ASR/StreamingAsrManager.hpp"
#include "Ostrelline/ASR/Unified/UnifiedConfig.hpp"
#include "Ostrelline/ModelHub/UnifiedEncoderPrecision.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/Vocabulary/VocabularyBoostingSession.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

namespace ostrelline {

class AudioConverter;
struct UnifiedModelSet;

/// What the offline and the streaming Parakeet Unified engines share: the
/// lock, the loaded model set, the encoder configuration, the vocabulary
/// boosting session and the partial-transcript callback, with the
/// operations on them that are the same for both. Each engine names its
/// encoder and model-hub variant, loads its set and clears its own session
/// state under the lock.
class UnifiedAsrEngine : public StreamingAsrManager {
public:
    ~UnifiedAsrEngine() override;
    UnifiedAsrEngine(const UnifiedAsrEngine&) = delete;
    UnifiedAsrEngine& operator=(const UnifiedAsrEngine&) = delete;

    const UnifiedConfig& config() const { return config_; }
    UnifiedEncoderPrecision encoderPrecision() const { return encoderPrecision_; }
    /// The configuration the encoder is loaded with.
    std::shared_ptr<const coreml::MLModelConfiguration> mlConfiguration() const;

    /// Loads the engine's encoder, the decoder, the joint network and
    /// "vocab.json" from a model directory. Everything is loaded first and
    /// installed only when every step succeeded: a failed (re)load leaves the
    /// previous models in place. Load errors are thrown unchanged.
    void loadModelsFrom(const std::filesystem::path& directory);
    /// Loads from the Unified model folder under `directory` (default: the
    /// runtime's models directory) through the model hub, which downloads
    /// missing files (unless offline) and repairs a corrupt cache once; a
    /// given configuration replaces `mlConfiguration()` first. Downloads run
    /// without the lock. Errors of the hub and of the load are thrown unchanged.
    void loadModelsTo(std::optional<std::filesystem::path> directory,
                      std::shared_ptr<const coreml::MLModelConfiguration> configuration,
                      DownloadProgressHandler progressHandler);

    /// Rescores later transcripts against `vocabulary`; without `config` the
    /// rescorer uses `VocabularyBoostingSession::itnDefaultConfig()`. A
    /// session that cannot be built leaves the previous one in place and its
    /// error is thrown; a later call replaces the session.
    void configureVocabularyBoosting(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                     std::optional<VocabularyRescorer::Config> config = std::nullopt);

    // StreamingAsrManager
    void loadModels() override;
    void reset() override;
    void cleanup() noexcept override;
    void setPartialTranscriptCallback(PartialTranscriptCallback callback) override;

protected:
    /// No configuration selects the default encoder configuration.
    UnifiedAsrEngine(std::shared_ptr<const coreml::MLModelConfiguration> configuration, UnifiedConfig config,
                     UnifiedEncoderPrecision encoderPrecision, const std::string& loggerCategory);

    /// The encoder file of this engine in a Unified model folder.
    virtual std::string encoderFile() const = 0;
    /// The model-hub variant of this engine.
    virtual std::optional<std::string> hubVariant() const = 0;
    /// Loads a whole set from `directory` and installs it; called locked.
    virtual void loadModelsFromUnlocked(const std::filesystem::path& directory) = 0;
    /// Forgets the session's audio and text; called locked.
    virtual void resetUnlocked() = 0;
    /// Called locked right after a new boosting session is installed.
    virtual void vocabularyBoostingInstalledUnlocked() {}
    /// The type name the clean-up log line names.
    virtual const char* engineName() const = 0;

    mutable std::mutex mutex_;
    AppLogger logger_;
    /// Empty until a load succeeds and after cleanup.
    std::unique_ptr<UnifiedModelSet> models_;
    std::shared_ptr<const AudioConverter> audioConverter_;
    const UnifiedConfig config_;
    const UnifiedEncoderPrecision encoderPrecision_;
    PartialTranscriptCallback partialCallback_;
    std::shared_ptr<const VocabularyBoostingSession> vocabularyBoosting_;
    std::shared_ptr<const coreml::MLModelConfiguration> mlConfiguration_;
};

}  // namespace ostrelline
