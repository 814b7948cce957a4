// What both Unified recognizers share: locking, model loading, vocabulary boosting and the partial-transcript callback.
#include "Ostrelline/ASR/Unified/UnifiedAsrEngine.hpp"

#include <utility>

#include "Ostrelline/ASR/Unified/UnifiedModels.hpp"
#include "Ostrelline/ASR/Unified/UnifiedRnntDecoder.hpp"
#include "Ostrelline/Foundation/AudioConverter.hpp"

namespace ostrelline {

using coreml::MLModelConfiguration;

// Holds the state both recognizers share behind one mutex and leaves the engine-specific steps to
// virtual hooks that run with that mutex held. Loading from a directory is one locked step, while
// loading through the hub holds the lock only to store a configuration and again to install the
// models. The mutex is not recursive, so a hook must not call a public method that locks again. A
// null configuration is replaced by the default at construction, so later loads have one to use.
UnifiedAsrEngine::UnifiedAsrEngine(std::shared_ptr<const MLModelConfiguration> configuration, UnifiedConfig config,
                                   UnifiedEncoderPrecision encoderPrecision, const std::string& loggerCategory)
    : logger_(loggerCategory),
      audioConverter_(std::make_shared<AudioConverter>()),
      config_(config),
      encoderPrecision_(encoderPrecision),
      mlConfiguration_(configuration ? std::move(configuration) : defaultUnifiedEncoderConfiguration()) {}

// Defined here because the header only forward-declares UnifiedModelSet, and destroying the
// unique_ptr needs the complete type.
UnifiedAsrEngine::~UnifiedAsrEngine() = default;

std::shared_ptr<const MLModelConfiguration> UnifiedAsrEngine::mlConfiguration() const {
    std::lock_guard lock(mutex_);
    return mlConfiguration_;
}

void UnifiedAsrEngine::loadModelsFrom(const std::filesystem::path& directory) {
    std::lock_guard lock(mutex_);
    loadModelsFromUnlocked(directory);
}

void UnifiedAsrEngine::loadModelsTo(std::optional<std::filesystem::path> directory,
                                    std::shared_ptr<const MLModelConfiguration> configuration,
                                    DownloadProgressHandler progressHandler) {
    {
        std::lock_guard lock(mutex_);
        // Stored before the download starts, so it also applies to later loads; loadModels()
        // passes null and keeps the current one.
        if (configuration) mlConfiguration_ = std::move(configuration);
    }
    // Downloads run without the lock, so work on the models already installed
    // goes on meanwhile; each load step installs a whole set.
    loadUnifiedModelsThroughHub(directory, encoderFile(), hubVariant(), progressHandler,
                                [this](const std::filesystem::path& modelDirectory) {
                                    std::lock_guard lock(mutex_);
                                    loadModelsFromUnlocked(modelDirectory);
                                });
}

void UnifiedAsrEngine::loadModels() { loadModelsTo(std::nullopt, nullptr, nullptr); }

void UnifiedAsrEngine::configureVocabularyBoosting(CustomVocabularyContext vocabulary, const CtcModels& ctcModels,
                                                   std::optional<VocabularyRescorer::Config> config) {
    // Counted now because the vocabulary is moved away in the next step.
    const std::size_t terms = vocabulary.terms.size();
    // Built before taking the lock: it reads the CTC tokenizer from disk.
    auto session = VocabularyBoostingSession::forUnifiedEngine(std::move(vocabulary), ctcModels, config);
    std::lock_guard lock(mutex_);
    vocabularyBoosting_ = std::move(session);
    // Must follow the assignment and stay under the same lock, so that the hook finds the new
    // session in place before other work can run.
    vocabularyBoostingInstalledUnlocked();
    logger_.info("Vocabulary boosting configured with " + std::to_string(terms) + " terms");
}

void UnifiedAsrEngine::reset() {
    std::lock_guard lock(mutex_);
    resetUnlocked();
}

void UnifiedAsrEngine::cleanup() noexcept {
    std::lock_guard lock(mutex_);
    try {
        // Runs while the models still exist, since an engine may reset its decoder here. An
        // exception is swallowed so that the models are released regardless; the boosting session
        // and callback stay installed.
        resetUnlocked();
    } catch (...) {
    }
    models_.reset();
    logger_.info(std::string(engineName()) + " resources cleaned up");
}

void UnifiedAsrEngine::setPartialTranscriptCallback(PartialTranscriptCallback callback) {
    std::lock_guard lock(mutex_);
    partialCallback_ = std::move(callback);
}

}  // namespace ostrelline
