#include "Ostrelline/ASR/TDT/AsrModelVersion.hpp"

namespace ostrelline {

namespace parakeet_encoder_precision {

std::string_view rawValue(ParakeetEncoderPrecision precision) {
    return precision == ParakeetEncoderPrecision::int4 ? "int4" : "int8";
}

std::optional<ParakeetEncoderPrecision> parse(std::string_view raw) {
    if (raw == "int8") return ParakeetEncoderPrecision::int8;
    if (raw == "int4") return ParakeetEncoderPrecision::int4;
    return std::nullopt;
}

}  // namespace parakeet_encoder_precision

namespace asr_model_version {

namespace {

struct Row {
    std::string_view name;
    int blankId;
    int decoderLayers;
    int encoderHiddenSize;
    bool hasFusedEncoder;
    std::string_view decoder;
    std::string_view joint;
    std::string_view vocabulary;
};

const Row& row(AsrModelVersion version) {
    static const Row v2{"v2", 1024, 2, 1024, false,
                        "Decoder.mlmodelc", "JointDecision.mlmodelc", "parakeet_vocab.json"};
    static const Row v3{"v3", 8192, 2, 1024, false,
                        "Decoder.mlmodelc", "JointDecisionv3.mlmodelc", "parakeet_vocab.json"};
    static const Row tdtCtc110m{"tdtCtc110m", 1024, 1, 512, true,
                                "Decoder.mlmodelc", "JointDecision.mlmodelc", "parakeet_vocab.json"};
    static const Row tdtJa{"tdtJa", 3072, 2, 1024, false,
                           "Decoderv2.mlmodelc", "Jointerv2.mlmodelc", "vocab.json"};
    switch (version) {
        case AsrModelVersion::v2: return v2;
        case AsrModelVersion::v3: return v3;
        case AsrModelVersion::tdtCtc110m: return tdtCtc110m;
        case AsrModelVersion::tdtJa: return tdtJa;
    }
    return v3;
}

}  // namespace

int blankId(AsrModelVersion version) { return row(version).blankId; }
int decoderLayers(AsrModelVersion version) { return row(version).decoderLayers; }
int encoderHiddenSize(AsrModelVersion version) { return row(version).encoderHiddenSize; }
bool hasFusedEncoder(AsrModelVersion version) { return row(version).hasFusedEncoder; }
std::string_view name(AsrModelVersion version) { return row(version).name; }

std::string_view preprocessorFile(AsrModelVersion) { return "Preprocessor.mlmodelc"; }

std::optional<std::string_view> encoderFile(AsrModelVersion version,
                                            ParakeetEncoderPrecision precision) {
    if (hasFusedEncoder(version)) return std::nullopt;
    if (version == AsrModelVersion::v3 && precision == ParakeetEncoderPrecision::int4) {
        return "EncoderInt4.mlmodelc";
    }
    return "Encoder.mlmodelc";
}

std::string_view decoderFile(AsrModelVersion version) { return row(version).decoder; }
std::string_view jointFile(AsrModelVersion version) { return row(version).joint; }
std::string_view vocabularyFile(AsrModelVersion version) { return row(version).vocabulary; }

}  // namespace asr_model_version

AsrModelsError AsrModelsError::modelNotFound(std::string fileName, std::string locationPath) {
    return AsrModelsError(Kind::modelNotFound, std::move(fileName), std::move(locationPath));
}
AsrModelsError AsrModelsError::downloadFailed(std::string message) {
    return AsrModelsError(Kind::downloadFailed, std::move(message));
}
AsrModelsError AsrModelsError::loadingFailed(std::string message) {
    return AsrModelsError(Kind::loadingFailed, std::move(message));
}
AsrModelsError AsrModelsError::modelCompilationFailed(std::string message) {
    return AsrModelsError(Kind::modelCompilationFailed, std::move(message));
}

std::string AsrModelsError::description() const {
    switch (kind_) {
        case Kind::modelNotFound:
            return "ASR model '" + message_ + "' not found at: " + locationPath_;
        case Kind::downloadFailed: return "Failed to download ASR models: " + message_;
        case Kind::loadingFailed: return "Failed to load ASR models: " + message_;
        case Kind::modelCompilationFailed:
            return "Failed to compile ASR models: " + message_ +
                   ". Try deleting the models and re-downloading.";
    }
    return message_;
}

}  // namespace ostrelline
