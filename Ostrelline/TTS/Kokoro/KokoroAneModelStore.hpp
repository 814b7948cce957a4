#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/Mandarin/MandarinCustomLexicon.hpp"
#include "Ostrelline/Mandarin/MandarinG2P.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneComputeUnits.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneStage.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneVariant.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneVocab.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneVoicePack.hpp"
#include "platform/coreml/MLModel.hpp"

namespace ostrelline {

/// Everything the Kokoro engine loads from disk for one language build: the
/// seven stage models (each with its own compute units), the vocabulary, a
/// cache of voice packs and, for the Mandarin build, the Mandarin front end. Files are made present by the resource downloader
/// first; the models come through the hub's loading road.
///
/// A member mutex guards the fields only; first loads are coalesced by a
/// load mutex; predictions never run under a lock. Models, vocabulary and
/// voice packs are handed out by shared pointer, so `cleanup()` never cuts a
/// running synthesis short (its next stage lookup reports `modelNotLoaded`).
class KokoroAneModelStore {
public:
    using ModelMap = std::map<KokoroAneStage, std::shared_ptr<coreml::MLModel>>;
    /// Makes the variant's files present and returns its repository directory
    /// (`KokoroAneResourceDownloader::ensureModels` unless a test replaces it).
    using EnsureModels =
        std::function<std::filesystem::path(KokoroAneVariant, const std::optional<std::filesystem::path>&)>;

    /// `directory` is the models directory (the folder of the per-repository
    /// cache folders); none means the speech-synthesis cache's "Models".
    KokoroAneModelStore(std::optional<std::filesystem::path> directory, KokoroAneComputeUnits computeUnits,
                        KokoroAneVariant variant, EnsureModels ensureModels = {});

    KokoroAneModelStore(const KokoroAneModelStore&) = delete;
    KokoroAneModelStore& operator=(const KokoroAneModelStore&) = delete;

    /// Loads the seven stages and the vocabulary unless models are loaded,
    /// then caches the variant's default voice (whose failure is thrown with
    /// the models staying loaded).
    void loadIfNeeded();
    /// The loaded model of a stage, else `modelNotLoaded(<bundle name>)`.
    std::shared_ptr<coreml::MLModel> model(KokoroAneStage stage) const;
    /// The loaded vocabulary, else `modelNotLoaded("vocab.json")`.
    std::shared_ptr<const KokoroAneVocab> vocabulary() const;
    /// The voice pack of a voice name, fetched and read once per name.
    std::shared_ptr<const KokoroAneVoicePack> voicePack(const std::string& voice);
    /// Seven models and a vocabulary are loaded.
    bool isLoaded() const;
    /// The Mandarin front end, built once per loaded period from the pinyin
    /// dictionary (required), the HMM segmenter and the g2pW model (each left
    /// out, with a log line, when missing or broken) and the current user
    /// lexicon. A non-mandarin store refuses before anything else.
    std::shared_ptr<const MandarinG2P> mandarinG2PPipeline();
    /// The user lexicon of the Mandarin front end: kept for a pipeline built
    /// later and put into the one already built.
    void setMandarinCustomLexicon(MandarinCustomLexicon lexicon);
    /// Drops models, vocabulary, voice packs, the repository directory and the
    /// Mandarin pipeline; settings and the user lexicon stay, so the next load
    /// loads everything again.
    void cleanup();

    const std::optional<std::filesystem::path>& directory() const { return directory_; }
    const KokoroAneComputeUnits& computeUnits() const { return computeUnits_; }
    KokoroAneVariant variant() const { return variant_; }
    /// The repository directory of the loaded set (none before a load).
    std::optional<std::filesystem::path> repoDirectory() const;

    /// Installs models and a vocabulary as a load would (tests with scripted models).
    void installForTesting(ModelMap models, KokoroAneVocab vocab, std::filesystem::path repoDirectory);

private:
    ModelMap loadStages(const std::filesystem::path& repoDirectory) const;
    std::shared_ptr<MandarinG2pwModel> loadG2pwIfAvailable(const std::filesystem::path& repoDirectory) const;

    AppLogger logger_;
    const std::optional<std::filesystem::path> directory_;
    const KokoroAneComputeUnits computeUnits_;
    const KokoroAneVariant variant_;
    const EnsureModels ensureModels_;

    /// Taken for a whole first load, so overlapping first calls load once.
    std::mutex loadMutex_;
    /// Taken while a voice pack is fetched and read, so each is read once.
    std::mutex voiceMutex_;
    /// Taken while the Mandarin pipeline is built, so it is built once.
    std::mutex mandarinMutex_;
    /// Guards the fields below; never held during file work or predictions.
    mutable std::mutex mutex_;
    ModelMap models_;
    std::shared_ptr<const KokoroAneVocab> vocab_;
    std::map<std::string, std::shared_ptr<const KokoroAneVoicePack>> voicePacks_;
    std::optional<std::filesystem::path> repoDirectory_;
    std::shared_ptr<const MandarinG2P> mandarinG2P_;
    MandarinCustomLexicon mandarinCustomLexicon_;
};

}  // namespace ostrelline
