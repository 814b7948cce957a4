#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bridge/ParakeetModelLocator.hpp"

namespace velmora::bridge {

/// A loaded Parakeet engine: the Unified recogniser or the TDT engine.
class ParakeetEngine {
public:
    virtual ~ParakeetEngine() = default;
    /// The transcript of 16 kHz mono samples (untrimmed).
    virtual std::string transcribe(const std::vector<float>& samples) = 0;
};

/// Loads the engine of `variant` from a complete model directory. Throws the
/// load error unchanged (its description becomes the load failure).
std::unique_ptr<ParakeetEngine> loadParakeetEngine(ParakeetVariant variant, const std::filesystem::path& directory);

/// Switches the model hub to offline mode: the bridge never downloads.
void setBridgeOfflineMode();

}  // namespace velmora::bridge
