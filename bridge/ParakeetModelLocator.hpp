#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bridge/BridgeProtocol.hpp"

namespace velmora::bridge {

/// The Parakeet model the bridge runs, chosen once per process.
enum class ParakeetVariant { unified, v2, v3 };

std::string rawValue(ParakeetVariant variant);
/// Exact, case-sensitive match of a raw value.
std::optional<ParakeetVariant> parseParakeetVariant(std::string_view name);
/// The model identifier written in replies.
std::string modelIdentifier(ParakeetVariant variant);
/// The status detail when the variant's models are ready.
std::string readyDetail(ParakeetVariant variant);
/// The assets a complete model directory holds, in order.
const std::vector<std::string>& requiredAssets(ParakeetVariant variant);

/// The variant name asked for: `VELMORA_PARAKEET_VARIANT` (unchanged, even
/// when empty), else the bundle's `Resources/Parakeet/variant.txt` trimmed,
/// else "unified".
std::string requestedVariantName();

/// Where the running executable sits, taken from argv[0]. Set once at start.
void setExecutableArgument(std::string argv0);
/// The executable's path: argv[0] made absolute against the working directory
/// (or found on PATH when it has no slash) and standardised lexically.
std::optional<std::filesystem::path> executablePath();
/// The bundle's `Contents` directory when the executable sits inside one.
std::optional<std::filesystem::path> bundleContentsDirectory();

struct ParakeetModelLocator {
    ParakeetVariant variant = ParakeetVariant::unified;

    /// `VELMORA_PARAKEET_MODEL_DIR` when set and not empty, else
    /// `<Application Support>/Velmora/Models/Parakeet/<variant>`.
    std::filesystem::path preferredDirectory() const;
    /// The candidate directories in search order.
    std::vector<std::filesystem::path> searchDirectories() const;
    /// The first candidate that is complete.
    std::optional<std::filesystem::path> resolvedDirectory() const;
    /// Whether `directory` holds no `.downloading` entry and every required
    /// asset of the variant, readable.
    bool isComplete(const std::filesystem::path& directory) const;
    ModelStatus status() const;
};

}  // namespace velmora::bridge
