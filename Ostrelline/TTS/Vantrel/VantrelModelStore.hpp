#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/TTS/Vantrel/VantrelVariant.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLModelConfiguration.hpp"

namespace ostrelline {

/// The Core ML models of one Vantrel variant: the encoder, loaded by
/// `loadIfNeeded()`, and one synthesizer per frame bucket, loaded the first
/// time a chunk needs it and kept until `unload()`. A member mutex guards the
/// encoder and the bucket map; the download check and the loads take a load
/// mutex; predictions run outside both, so syntheses share a store.
class VantrelModelStore {
public:
    using Model = std::shared_ptr<coreml::MLModel>;
    struct Bucket {
        Model model;
        int frames = 0;
    };

    VantrelModelStore(VantrelVariant variant, std::optional<std::filesystem::path> directory,
                      coreml::MLComputeUnits computeUnits);

    VantrelVariant variant() const { return variant_; }

    /// Makes the files present and loads the encoder unless it is loaded.
    void loadIfNeeded();
    /// The encoder, or `VantrelError::notInitialized`.
    Model encoder() const;
    /// The synthesizer of the smallest bucket holding `frames` (256 for 0 or
    /// less); over 2048 is `durationOverflow`, before the first load `notInitialized`.
    Bucket synthesizer(long long frames);
    /// The bucket for a frame count, or `durationOverflow`.
    static int bucketFor(long long frames);
    void unload();

private:
    Model loadModel(const std::filesystem::path& folder, std::string_view fileName) const;

    AppLogger logger_;
    const VantrelVariant variant_;
    const std::optional<std::filesystem::path> directory_;
    const coreml::MLComputeUnits computeUnits_;

    mutable std::mutex mutex_;
    std::mutex loadMutex_;
    Model encoderModel_;
    std::map<int, Model> bucketModels_;
    std::optional<std::filesystem::path> repoDirectory_;
};

}  // namespace ostrelline
