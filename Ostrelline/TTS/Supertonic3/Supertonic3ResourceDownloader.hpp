#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3Voice.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"

namespace ostrelline {

/// Makes the Supertonic3 model set and voice style files present in the local
/// cache, fetching what is missing from the hub. A file that exists is used as
/// it is: presence is all that is tested.
namespace Supertonic3ResourceDownloader {

/// `directory` when given, else the speech-synthesis cache's "Models" (created).
std::filesystem::path baseDirectory(const std::optional<std::filesystem::path>& directory);

/// The model set directory (<base>/supertonic-3) once every file of the
/// variant exists there; a failed download is `downloadFailed`.
std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory,
                                   const std::optional<std::string>& veVariant,
                                   const DownloadProgressHandler& progressHandler = {});

/// The voice's style file, fetched alone when it is missing.
std::filesystem::path downloadVoiceStyle(Supertonic3Voice voice,
                                         const std::optional<std::filesystem::path>& directory = std::nullopt,
                                         const DownloadProgressHandler& progressHandler = {});

/// `downloadVoiceStyle`, then `Supertonic3VoiceStyle::load`.
Supertonic3VoiceStyle loadVoiceStyle(Supertonic3Voice voice,
                                     const std::optional<std::filesystem::path>& directory = std::nullopt,
                                     const DownloadProgressHandler& progressHandler = {});

}  // namespace Supertonic3ResourceDownloader

}  // namespace ostrelline
