#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/TTS/Kokoro/KokoroAneVariant.hpp"

namespace ostrelline {

/// Makes every file the Kokoro engine reads present before it is read: the
/// model set of a language build, voice packs on demand, the Mandarin
/// dictionary, segmenter and polyphone files, and the shared English
/// grapheme-to-phoneme files and lexicon. What exists is never fetched again;
/// single files are written atomically. Stateless.
///
/// The models directory is the `directory` given, else "Models" in the
/// speech-synthesis cache root. Optional assets (segmenter, polyphone
/// classifier, lexicon) never fail their callers: they log and give nothing.
struct KokoroAneResourceDownloader {
    static constexpr std::string_view modelsSubdirectory = "Models";

    /// Repairs legacy bundles, then returns the repository directory of the
    /// variant, downloading the repository when a required file is missing.
    static std::filesystem::path ensureModels(KokoroAneVariant variant,
                                              const std::optional<std::filesystem::path>& directory = std::nullopt,
                                              const DownloadProgressHandler& progressHandler = {});

    /// The voice-pack file of a voice ("<name>.bin", in "voices/" for Mandarin
    /// and Japanese), fetched when missing. The name keeps only its letters,
    /// numbers and "_"; nothing left is `KokoroAneError::downloadFailed`.
    static std::filesystem::path ensureVoicePack(const std::string& voice, const std::filesystem::path& repoDirectory,
                                                 KokoroAneVariant variant);

    /// The "g2p" folder holding the pinyin dictionary files (required).
    static std::filesystem::path ensureMandarinG2P(const std::filesystem::path& repoDirectory,
                                                   const DownloadProgressHandler& progressHandler = {});
    /// The "g2p" folder with the three segmenter tables, or nothing.
    static std::optional<std::filesystem::path> ensureMandarinJiebaHmm(const std::filesystem::path& repoDirectory);
    /// The "g2pw" folder with the polyphone classifier and its files, or nothing.
    static std::optional<std::filesystem::path> ensureMandarinG2pw(const std::filesystem::path& repoDirectory);

    /// The English grapheme-to-phoneme models in the shared "kokoro" folder.
    static void ensureG2PAssets(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                const DownloadProgressHandler& progressHandler = {});
    /// The shared "kokoro" folder holding "us_lexicon_cache.json", or nothing.
    static std::optional<std::filesystem::path> ensureEnglishLexicon(
        const std::optional<std::filesystem::path>& directory = std::nullopt);

    /// The models directory for a `directory` argument.
    static std::filesystem::path modelsDirectory(const std::optional<std::filesystem::path>& directory);
    /// A voice name reduced to its letters, numbers and "_".
    static std::string sanitizedVoiceName(std::string_view voice);
    /// The voice pack's name relative to the repository directory.
    static std::string voicePackRelativePath(std::string_view sanitizedName, KokoroAneVariant variant);
};

}  // namespace ostrelline
