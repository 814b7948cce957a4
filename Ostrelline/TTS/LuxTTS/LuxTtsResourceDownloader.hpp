#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "Ostrelline/ModelHub/DownloadTypes.hpp"

namespace ostrelline {

/// Makes the LuxTTS model files present in the local cache, downloading the
/// repository from the hub when any is missing (presence is all that is tested).
namespace LuxTtsResourceDownloader {

/// The builds the repository carries; the variant becomes a folder name and a
/// hub variant, so nothing else is accepted.
bool isValidVariant(const std::string& variant);

/// <directory or the speech-synthesis cache's "Models">/luxtts with every file
/// of the variant present. A variant other than "gpu" or "ane" is
/// `downloadFailed("invalid variant '<v>'")` before any file or network access;
/// a failed download is `downloadFailed` with the error's text.
std::filesystem::path ensureModels(const std::optional<std::filesystem::path>& directory, const std::string& variant,
                                   const DownloadProgressHandler& progressHandler = {});

}  // namespace LuxTtsResourceDownloader

}  // namespace ostrelline
