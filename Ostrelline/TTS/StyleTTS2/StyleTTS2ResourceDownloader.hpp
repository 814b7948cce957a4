#pragma once

#include <filesystem>
#include <optional>

#include "Ostrelline/ModelHub/DownloadTypes.hpp"

namespace ostrelline {

/// Makes the StyleTTS2 files present before they are loaded, fetching what
/// is missing from the hub: the eight base models and the two models of a
/// token bucket in `<root>/styletts2` (`<root>` is the directory given, else
/// "Models" in the speech-synthesis cache root), and the shared English
/// front-end assets (grapheme-to-phoneme models and lexicon) in the Kokoro
/// asset folder. Presence is existence only. Hub failures are
/// `StyleTTS2Error::downloadFailed`; cache-folder failures pass unchanged.
/// Stateless.
struct StyleTTS2ResourceDownloader {
    /// The repository folder `<root>/styletts2`, downloaded when a base model is missing.
    static std::filesystem::path ensureDefaultModels(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                                     const DownloadProgressHandler& progressHandler = {});
    /// The two models of bucket 64, 128 or 256 in `repoDirectory`; any other
    /// size is `noBucketAvailable` before the file system is looked at.
    static void ensureBucket(int t, const std::filesystem::path& repoDirectory);
    /// The grapheme-to-phoneme files in the Kokoro asset folder, where the
    /// model reads them, whatever `directory` is (it is the engine models'
    /// root, not the shared assets').
    static void ensureG2PAssets(const std::optional<std::filesystem::path>& directory = std::nullopt,
                                const DownloadProgressHandler& progressHandler = {});
    /// The Kokoro asset folder, holding "us_lexicon_cache.json".
    static std::filesystem::path ensureLexiconCache();
};

}  // namespace ostrelline
