// The offline model set through the hub's load with recovery, and the reader of the PLDA parameters file.
#include "Ostrelline/OfflineDiarization/OfflineDiarizerModels.hpp"

#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/MLModelConfigurationUtils.hpp"
#include "Ostrelline/ModelHub/ModelHub.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "Ostrelline/ModelHub/Repo.hpp"
#include "Ostrelline/OfflineDiarization/OfflineDiarizationError.hpp"
#include "Ostrelline/OfflineDiarization/ProfilingLog.hpp"
#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/Numbers.hpp"

namespace ostrelline {

namespace {

namespace fs = std::filesystem;
using coreml::MLComputeUnits;
using Names = std::vector<std::string>;

// The static is built on first use, and C++ makes that initialization thread-safe, so loads on
// several threads can share the one logger.
const AppLogger& logger() {
    static const AppLogger instance("OfflineDiarizerModels");
    return instance;
}

// Shared by two failures in `decodePLDAPsi`, a JSON structure without the expected string and text
// that is not base64, so the message alone does not tell them apart.
const char* const decodeFailure = "Failed to decode PLDA psi parameters";

/// Base64 with every character outside the alphabet (and "=") skipped;
/// nullopt when what remains is not base64: its length leaves a lone 6-bit
/// group, or "=" stands before its last two places. The output is never
/// larger than three quarters of the input.
std::optional<std::vector<std::uint8_t>> decodeLenientBase64(std::string_view text) {
    // Built once, on the first call. A value of 0 to 63 is a data symbol, 64 marks "=" and -1
    // marks a character to skip, which is why the table is filled with -1 before the alphabet is
    // written in.
    static const std::array<std::int8_t, 256> values = [] {
        std::array<std::int8_t, 256> table{};
        table.fill(-1);
        const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
        table[static_cast<unsigned char>('=')] = 64;
        return table;
    }();
    std::vector<std::uint8_t> bytes;
    // Enough for the largest possible output, so the vector does not grow in the loop: 10
    // characters reserve 2 * 3 + 3 = 9 bytes, and 10 symbols decode to 7.
    bytes.reserve(text.size() / 4 * 3 + 3);
    std::uint32_t accumulator = 0;
    int bits = 0;
    std::size_t kept = 0;     // alphabet characters and "=" so far
    std::size_t symbols = 0;  // alphabet characters alone
    std::size_t padding = 0;  // "=" so far
    for (const char c : text) {
        const std::int8_t value = values[static_cast<unsigned char>(c)];
        if (value < 0) continue;
        ++kept;
        if (value == 64) {
            ++padding;
            continue;
        }
        if (padding > 0) return std::nullopt;  // "=" before a data character
        ++symbols;
        // At most 6 bits wait here before a symbol is added, so the 24 bits kept by the mask
        // always include those still needed. Older bits above them are harmless, because the cast
        // to one byte cuts them off.
        accumulator = ((accumulator << 6) | static_cast<std::uint32_t>(value)) & 0xFFFFFF;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            bytes.push_back(static_cast<std::uint8_t>(accumulator >> bits));
        }
    }
    // Missing padding is accepted, so "QUI" decodes like "QUI=". The two remainder tests catch
    // different inputs: "QUJD=" has 4 symbols but 5 kept characters, while "Q==" has 3 kept
    // characters but a lone symbol.
    if (padding > 2 || kept % 4 == 1 || symbols % 4 == 1) return std::nullopt;
    return bytes;
}

}  // namespace

fs::path OfflineDiarizerModels::defaultModelsDirectory() { return MLModelConfigurationUtils::defaultModelsDirectory(); }

std::string_view OfflineDiarizerModels::computeUnitsLabel(MLComputeUnits units) {
    switch (units) {
        case MLComputeUnits::cpuOnly: return ".cpuOnly";
        case MLComputeUnits::cpuAndGPU: return ".cpuAndGPU";
        case MLComputeUnits::all: return ".all";
        case MLComputeUnits::cpuAndNeuralEngine: return ".cpuAndNeuralEngine";
    }
    // Reached for a value outside the four named cases, since the switch has no default.
    return ".unknown";
}

OfflineDiarizerModels OfflineDiarizerModels::load(const std::optional<fs::path>& directory,
                                                  std::shared_ptr<const coreml::MLModelConfiguration> configuration,
                                                  const DownloadProgressHandler& progressHandler) {
    namespace names = ModelNames::OfflineDiarizer;
    const fs::path root = directory ? *directory : defaultModelsDirectory();
    logger().info("Loading offline diarization models from " + root.string());
    const auto started = std::chrono::steady_clock::now();
    // `computeUnits` is the only setting taken from the caller's configuration; its other fields
    // have no effect on this load.
    const MLComputeUnits units = configuration ? configuration->computeUnits : MLComputeUnits::all;
    const std::optional<std::string> variant = "offline";

    const Names mainNames = {std::string(names::segmentationFile), std::string(names::embeddingFile),
                             std::string(names::pldaRhoFile)};
    const ModelHub::ModelMap main = ModelHub::loadModels(Repo::diarizer, mainNames, root, units, variant,
                                                         DownloadConfig::defaults(), progressHandler);
    // Treats a missing entry and a null model alike, so the set built below never holds a null
    // model. Lookup goes by file name, but the error carries the model's own name.
    const auto take = [](const ModelHub::ModelMap& models, std::string_view file, std::string_view name) {
        const auto found = models.find(std::string(file));
        if (found == models.end() || !found->second) throw OfflineDiarizationError::modelNotLoaded(std::string(name));
        return found->second;
    };
    auto segmentation = take(main, names::segmentationFile, names::segmentation);
    auto embedding = take(main, names::embeddingFile, names::embedding);
    auto plda = take(main, names::pldaRhoFile, names::pldaRho);

    // A second call is needed because the hub takes one compute unit setting per call, and FBANK
    // must stay on the CPU whatever the caller chose for the other three.
    const ModelHub::ModelMap fbankSet = ModelHub::loadModels(Repo::diarizer, {std::string(names::fbankFile)}, root,
                                                             MLComputeUnits::cpuOnly, variant,
                                                             DownloadConfig::defaults(), progressHandler);
    auto fbank = take(fbankSet, names::fbankFile, names::fbank);

    // Comes after both hub loads, and an error here fails the whole load although the four models
    // are already in memory.
    std::vector<double> psi = loadPLDAPsi(root);
    // Covers both hub loads, with any download they make, and the reading of psi. The same number
    // is logged as the compile time and stored as `compilationDuration`.
    const double seconds = profiling::secondsSince(started);
    logger().info("Offline diarization models ready (compile: " + platform::numbers::format("%.3f", seconds) +
                  "s, computeUnits: segmentation/embedding/plda=" + std::string(computeUnitsLabel(units)) +
                  ", fbank=" + std::string(computeUnitsLabel(MLComputeUnits::cpuOnly)) + ")");
    return OfflineDiarizerModels(std::move(segmentation), std::move(fbank), std::move(embedding), std::move(plda),
                                 std::move(psi), seconds);
}

std::vector<double> OfflineDiarizerModels::loadPLDAPsi(const fs::path& directory) {
    const std::string file(ModelNames::OfflineDiarizer::pldaParameters);
    const fs::path candidates[] = {directory / file, directory / "speaker-diarization" / file,
                                   directory / "speaker-diarization-coreml" / file,
                                   directory / "speaker-diarization-offline" / file};
    for (const auto& candidate : candidates) {
        std::error_code error;
        // The error_code overload does not throw, so a path that cannot be examined counts as
        // absent and the search goes on. The first regular file found is final: if it cannot be
        // read or decoded, the error leaves this method and later candidates are not tried.
        if (fs::is_regular_file(candidate, error)) return decodePLDAPsi(platform::files::readContents(candidate));
    }
    throw OfflineDiarizationError::processingFailed("PLDA parameters file not found in " + directory.string());
}

std::vector<double> OfflineDiarizerModels::decodePLDAPsi(std::string_view fileText) {
    const platform::json::Json root = platform::json::parse(fileText);
    // Returns null for a value that is not an object as well as for a missing key, so the chain
    // below can stop at any level without a separate type check. The pointer refers into `root`,
    // which must outlive it.
    const auto member = [](const platform::json::Json& object, const char* key) -> const platform::json::Json* {
        if (!object.is_object()) return nullptr;
        const auto found = object.find(key);
        return found == object.end() ? nullptr : &*found;
    };
    const auto* tensors = member(root, "tensors");
    const auto* psi = tensors ? member(*tensors, "psi") : nullptr;
    const auto* data = psi ? member(*psi, "data_base64") : nullptr;
    // `data` is tested first because a non-null `data` implies a non-null `psi`, which makes the
    // dereference after it valid.
    if (!data || !psi->is_object() || !data->is_string()) throw OfflineDiarizationError::processingFailed(decodeFailure);
    const auto bytes = decodeLenientBase64(data->get_ref<const std::string&>());
    if (!bytes) throw OfflineDiarizationError::processingFailed(decodeFailure);
    // Integer division drops an incomplete last float: 10 bytes give 2 values, and 3 bytes give 0,
    // which is rejected as empty.
    const std::size_t count = bytes->size() / 4;
    if (count == 0) throw OfflineDiarizationError::processingFailed("PLDA psi tensor is empty");
    std::vector<double> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = bytes->data() + 4 * i;
        // Putting the bytes together by shifts gives the same result on a host of either byte
        // order. Bytes 00 00 80 3F become 0x3F800000, which is 1.0. Widening each byte before the
        // shift keeps the top one from being shifted into the sign bit of an int.
        const std::uint32_t bitsLE = static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
                                     (static_cast<std::uint32_t>(p[2]) << 16) |
                                     (static_cast<std::uint32_t>(p[3]) << 24);
        values[i] = static_cast<double>(std::bit_cast<float>(bitsLE));
    }
    return values;
}

}  // namespace ostrelline
