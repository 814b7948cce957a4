// The bridge's engines (Unified and TDT) and the Parakeet vocabulary reader.
#include "bridge/ParakeetEngine.hpp"

#include <fstream>
#include <limits>
#include <sstream>

#include "Ostrelline/ASR/TDT/AsrManager.hpp"
#include "Ostrelline/ASR/Tokenizer.hpp"
#include "Ostrelline/ASR/TDT/AsrModels.hpp"
#include "Ostrelline/ASR/TDT/TdtDecoderState.hpp"
#include "Ostrelline/ASR/Unified/UnifiedAsrManager.hpp"
#include "Ostrelline/ModelHub/HFClient.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "bridge/BridgeProtocol.hpp"
#include "platform/foundation/Json.hpp"

namespace velmora::bridge {

namespace fs = std::filesystem;

namespace {

// Whatever keeps a vocabulary file from being read fails the load naming the file.
[[noreturn]] void vocabularyUnusable(const fs::path& file, const std::exception& error) {
    throw BridgeFailure("modelLoadFailure",
                        "Parakeet vocabulary " + file.string() + " cannot be used: " + platform::describe(error));
}

// The Unified vocabulary: a name that is not a token ID carries no token and is skipped.
ostrelline::TokenVocabulary readUnifiedVocabulary(const fs::path& file) {
    try {
        return ostrelline::Tokenizer(file).idToToken();
    } catch (const std::exception& error) {
        vocabularyUnusable(file, error);
    }
}

// A vocabulary without a single token ID would turn every transcription into
// an empty one: the load fails instead, naming the file.
void requireTokens(const ostrelline::TokenVocabulary& vocabulary, const fs::path& file) {
    if (vocabulary.empty()) {
        throw BridgeFailure("modelLoadFailure",
                            "Parakeet vocabulary " + file.string() + " is empty: it holds no decimal token IDs.");
    }
}

// The Parakeet Unified offline recognizer: the English model's offline
// geometry and its fp16 encoder.
class UnifiedEngine final : public ParakeetEngine {
public:
    UnifiedEngine(std::shared_ptr<const coreml::MLModelConfiguration> configuration, const fs::path& directory)
        : manager_(std::move(configuration), ostrelline::UnifiedConfig::englishOffline(),
                   ostrelline::UnifiedEncoderPrecision::fp16) {
        const fs::path vocabulary = directory / std::string(ostrelline::ModelNames::ParakeetUnified::vocab);
        requireTokens(readUnifiedVocabulary(vocabulary), vocabulary);
        manager_.loadModelsFrom(directory);
    }
    std::string transcribe(const std::vector<float>& samples) override { return manager_.transcribe(samples); }

private:
    ostrelline::UnifiedAsrManager manager_;
};

// The Parakeet TDT engine (v2, v3). Each transcription gets a fresh decoder
// state: nothing carries over between requests.
class TdtEngine final : public ParakeetEngine {
public:
    explicit TdtEngine(const ostrelline::AsrModels& models) : manager_(ostrelline::ASRConfig::defaults()) {
        manager_.loadModels(models);
    }
    std::string transcribe(const std::vector<float>& samples) override {
        ostrelline::TdtDecoderState state(2);
        return manager_.transcribe(samples, state, std::nullopt).text;
    }

private:
    ostrelline::AsrManager manager_;
};

// A decimal integer key: optional sign, digits only, no blanks, 64-bit range.
std::optional<long long> parseTokenId(const std::string& key) {
    std::size_t i = 0;
    bool negative = false;
    if (i < key.size() && (key[i] == '+' || key[i] == '-')) negative = key[i++] == '-';
    if (i == key.size()) return std::nullopt;
    unsigned long long magnitude = 0;
    const unsigned long long limit =
        negative ? static_cast<unsigned long long>(std::numeric_limits<long long>::max()) + 1
                 : static_cast<unsigned long long>(std::numeric_limits<long long>::max());
    for (; i < key.size(); ++i) {
        if (key[i] < '0' || key[i] > '9') return std::nullopt;
        const unsigned digit = static_cast<unsigned>(key[i] - '0');
        if (magnitude > (limit - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    return negative ? static_cast<long long>(0 - magnitude) : static_cast<long long>(magnitude);
}

}  // namespace

void setBridgeOfflineMode() { ostrelline::HFClient::setOfflineMode(true); }

ostrelline::TokenVocabulary readParakeetVocabulary(const fs::path& file) {
    platform::json::Json json;
    try {
        std::ifstream stream(file, std::ios::binary);
        if (!stream) throw platform::PlatformError::posix(errno, file.string());
        std::stringstream buffer;
        buffer << stream.rdbuf();
        json = platform::json::parse(buffer.str());
        platform::json::requireObject(json, "vocabulary");
        for (const auto& [key, value] : json.items()) {
            if (!value.is_string()) {
                throw platform::json::JsonError(platform::json::JsonError::Kind::typeMismatch,
                                                "typeMismatch at '" + key + "': expected string");
            }
        }
    } catch (const std::exception& error) {
        vocabularyUnusable(file, error);
    }

    ostrelline::TokenVocabulary vocabulary;
    for (const auto& [key, value] : json.items()) {
        const auto id = parseTokenId(key);
        if (!id) {
            throw BridgeFailure("modelLoadFailure", "Parakeet vocabulary contains an invalid token ID. The key \"" +
                                                        key + "\" of " + file.string() +
                                                        " is not a decimal integer of 64 bits.");
        }
        // Ids beyond 32 bits name no token of any model; they cannot be looked up.
        if (*id < std::numeric_limits<int>::min() || *id > std::numeric_limits<int>::max()) continue;
        vocabulary[static_cast<int>(*id)] = value.get<std::string>();  // a later duplicate replaces
    }
    requireTokens(vocabulary, file);
    return vocabulary;
}

std::unique_ptr<ParakeetEngine> loadParakeetEngine(ParakeetVariant variant, const fs::path& directory) {
    auto configuration = std::make_shared<coreml::MLModelConfiguration>();
    configuration->computeUnits = coreml::MLComputeUnits::cpuAndNeuralEngine;
    if (variant == ParakeetVariant::unified) return std::make_unique<UnifiedEngine>(configuration, directory);
    const auto version =
        variant == ParakeetVariant::v2 ? ostrelline::AsrModelVersion::v2 : ostrelline::AsrModelVersion::v3;
    return std::make_unique<TdtEngine>(ostrelline::AsrModels::loadFrom(
        directory, configuration, version, ostrelline::ParakeetEncoderPrecision::int8, readParakeetVocabulary));
}

}  // namespace velmora::bridge
