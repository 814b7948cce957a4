#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Ostrelline/ASR/TokenVocabulary.hpp"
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

/// Reads a token vocabulary file (an object of id to piece). Keys are decimal
/// integers with an optional sign; a later key for the same id replaces an
/// earlier one.
ostrelline::TokenVocabulary readParakeetVocabulary(const std::filesystem::path& file);

/// Switches the model hub to offline mode: the bridge never downloads.
void setBridgeOfflineMode();

}  // namespace velmora::bridge
