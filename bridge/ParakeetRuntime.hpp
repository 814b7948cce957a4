#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge/BridgeProtocol.hpp"
#include "bridge/ParakeetEngine.hpp"
#include "bridge/ParakeetModelLocator.hpp"
#include "Ostrelline/Foundation/AudioConverter.hpp"

namespace velmora::bridge {

/// The bridge's one speech object: fixes the variant at creation, loads the
/// engine once from the located model directory, keeps it for the life of
/// the process and transcribes files and raw PCM. Every failure is a
/// `BridgeFailure`. Operations run one at a time.
class ParakeetRuntime {
public:
    ParakeetRuntime();
    /// A runtime whose engine is already loaded; the variant still comes
    /// from the environment. Lets the request path run without model files.
    explicit ParakeetRuntime(std::unique_ptr<ParakeetEngine> loadedEngine);

    ModelStatus modelStatus();
    void prepare();
    TranscriptionOutput transcribe(const std::string& audioPath);
    TranscriptionOutput transcribe(const std::vector<std::uint8_t>& pcmData, long long sampleRate);

    ParakeetVariant variant() const { return variant_; }

private:
    ModelStatus modelStatusUnlocked() const;
    void prepareUnlocked();
    TranscriptionOutput transcribeSamplesUnlocked(const std::vector<float>& samples);
    TranscriptionOutput debugOutput(const std::string& text) const;

    std::mutex mutex_;
    ParakeetVariant variant_ = ParakeetVariant::unified;
    ParakeetModelLocator locator_;
    std::optional<std::string> variantError_;
    ostrelline::AudioConverter audioConverter_;  // 16 kHz mono float
    std::unique_ptr<ParakeetEngine> engine_;
    std::optional<std::string> loadFailure_;
};

}  // namespace velmora::bridge
