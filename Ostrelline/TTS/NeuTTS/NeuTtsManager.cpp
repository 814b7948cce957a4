// The NeuTTS manager: one coalesced model load and syntheses with a timing line.
#include "Ostrelline/TTS/NeuTTS/NeuTtsManager.hpp"

#include <algorithm>
#include <cstdio>

#include "Ostrelline/TTS/NeuTTS/NeuTtsSynthesizer.hpp"

namespace fs = std::filesystem;

namespace ostrelline {

namespace {

// The pattern must consume exactly one double. snprintf cuts longer output to 63 characters and
// the terminator.
std::string format(const char* pattern, double value) {
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, pattern, value);
    return buffer;
}

}  // namespace

NeuTtsManager::NeuTtsManager(std::optional<fs::path> directory)
    : logger_("NeuTtsManager"), directory_(std::move(directory)) {}

bool NeuTtsManager::isInitialized() const {
    std::lock_guard lock(mutex_);
    return models_ != nullptr;
}

// Checks under the short lock, then queues on loadMutex_ and checks again, so overlapping first
// calls perform one load and share its result.
std::shared_ptr<const NeuTtsModels> NeuTtsManager::loadedModels(const DownloadProgressHandler& progressHandler) {
    {
        std::lock_guard lock(mutex_);
        if (models_) return models_;
    }
    std::lock_guard loading(loadMutex_);
    {
        std::lock_guard lock(mutex_);
        if (models_) return models_;  // loaded by a call that held the load lock first
    }
    // Runs without mutex_, so isInitialized() does not wait for a long download. If the load
    // throws, models_ stays null and the next caller tries again.
    auto models = std::make_shared<const NeuTtsModels>(NeuTtsModels::load(directory_, progressHandler));
    {
        std::lock_guard lock(mutex_);
        models_ = models;
    }
    logger_.info("NeuTTS-2E models ready");
    return models;
}

void NeuTtsManager::initialize(const DownloadProgressHandler& progressHandler) { loadedModels(progressHandler); }

NeuTtsManager::Audio NeuTtsManager::synthesize(const std::string& text, const std::optional<std::string>& speaker,
                                               const std::string& emotion, float temperature, int topK,
                                               uint64_t seed) {
    // The local shared pointer keeps the set alive for the whole call. The empty handler means
    // that a download started here reports no progress.
    const auto models = loadedModels({});
    const NeuTtsSynthesizer synthesizer(*models);
    // Without any speaker reference the empty name is refused as unknown, naming what was found.
    auto result = synthesizer.synthesize(text, speaker.value_or(models->defaultSpeaker().value_or("")), emotion,
                                         temperature, topK, seed);
    const double audioSeconds = static_cast<double>(result.samples.size()) / NeuTtsConstants::sampleRate;
    // The floor of 1 avoids a division by zero. For example, 3 s of decoding for 150 tokens is
    // logged as 20.0ms/token.
    const double perToken =
        result.decodeSeconds * 1000.0 / static_cast<double>(std::max<int64_t>(result.generatedTokenCount, 1));
    logger_.info("Synthesized " + format("%.2f", audioSeconds) + "s (" + std::to_string(result.codeCount) +
                 " codes): prefill " + std::to_string(static_cast<int64_t>(result.prefillSeconds * 1000)) +
                 "ms, decode " + format("%.1f", perToken) + "ms/token, codec " +
                 std::to_string(static_cast<int64_t>(result.codecSeconds * 1000)) + "ms");
    // The samples are moved out last, because the duration above is computed from their count.
    return Audio{std::move(result.samples), NeuTtsConstants::sampleRate};
}

}  // namespace ostrelline
