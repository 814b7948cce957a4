#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/ModelHub/PocketTtsModelPlacement.hpp"
#include "Ostrelline/ModelHub/PocketTtsPrecision.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsConstantsLoader.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsLanguage.hpp"

namespace ostrelline {

/// Brings a PocketTTS language pack, a voice or the Mimi encoder into the
/// speech-synthesis cache and says where they are:
/// <base>/Models/pocket-tts/v2.1/<language> is a language root, with the
/// bundles and constants_bin; the Mimi encoder and encoder_recover_pinv.bin
/// lie in <base>/Models/pocket-tts. Files that exist are never fetched again;
/// single files are checked, then written atomically. No state of its own.
struct PocketTtsResourceDownloader {
    /// The language root, after downloading the placement's bundles when one
    /// is missing (cache hit: only the backfills of older caches).
    static std::filesystem::path ensureModels(PocketTtsLanguage language,
                                              const std::optional<std::filesystem::path>& directory,
                                              PocketTtsPrecision precision, PocketTtsModelPlacement placement,
                                              const DownloadProgressHandler& progressHandler = {});
    /// The path of mimi_encoderv2.mlmodelc.
    static std::filesystem::path ensureMimiEncoder(const std::optional<std::filesystem::path>& directory);
    /// A built-in voice, fetched into constants_bin when missing.
    static PocketTtsVoiceData ensureVoice(const std::string& voice, PocketTtsLanguage language,
                                          const std::filesystem::path& languageRoot);
    /// True to leave a repository path out of a pack download.
    static bool shouldSkipAsset(const std::string& path, const ModelNames::NameSet& required);

    /// <base>/Models/pocket-tts, base being `directory` or the cache root.
    static std::filesystem::path repositoryDirectory(const std::optional<std::filesystem::path>& directory);
};

}  // namespace ostrelline
