#pragma once

#include <filesystem>
#include <optional>

#include "Ostrelline/ModelHub/DownloadTypes.hpp"
#include "Ostrelline/TTS/Vantrel/VantrelVariant.hpp"

namespace ostrelline {

/// Makes the nine model files of a Vantrel variant present in
/// `<base>/vantrel-v2-coreml/<micro or nano>` (`<base>` is the directory
/// given, else "Models" in the speech-synthesis cache root), downloading the
/// variant's repository when any is missing. Stateless.
struct VantrelResourceDownloader {
    /// The variant's model folder. A failed download is `VantrelError::downloadFailed`.
    static std::filesystem::path ensureModels(VantrelVariant variant,
                                              const std::optional<std::filesystem::path>& directory = std::nullopt,
                                              const DownloadProgressHandler& progressHandler = {});
};

}  // namespace ostrelline
