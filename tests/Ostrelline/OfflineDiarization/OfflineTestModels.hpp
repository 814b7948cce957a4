#pragma once

// Written model directories and model wrappers shared by the offline
// diarization tests.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <stdexcept>

#include "Ostrelline/OfflineDiarization/OfflineDiarizationError.hpp"
#include "Ostrelline/OfflineDiarization/OfflineDiarizerConfig.hpp"
#include "bridge/BridgeProtocol.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/support/MilModelWriter.hpp"

namespace ostrelline::offlinetest {

/// The offline diarization error `run` throws (a failure when it throws none).
inline OfflineDiarizationError errorOf(const std::function<void()>& run) {
    try {
        run();
    } catch (const OfflineDiarizationError& error) {
        return error;
    }
    ADD_FAILURE() << "no error";
    return OfflineDiarizationError::noSpeechDetected();
}

/// The projection of the written PLDA model: rho_j = e_j + 2 e_(j+128) + 0.01 j.
inline double expectedRho(const std::vector<float>& embedding, std::size_t j) {
    return static_cast<double>(embedding[j]) + 2.0 * static_cast<double>(embedding[j + 128]) + 0.01 * static_cast<double>(j);
}

struct PldaLayout {
    std::string outputName = "rho";
    bool fp16Output = false;
    /// "audio" admits batches of 1 and of 32 windows only (enumerated shapes).
    bool batchesOfOneOr32 = false;
};

/// PldaRho.mlmodelc: "embedding" [1…32, 256] → the linear projection above.
inline std::filesystem::path writePldaRho(const std::filesystem::path& directory, PldaLayout layout = {}) {
    using namespace testsupport;
    ModelBuilder model;
    auto& f = model.function();
    const Var embedding = f.input("embedding", "fp32", {-1, 256});
    f.rangeShape("embedding", {{1, 32}, {256, 256}});
    std::vector<double> weight(128 * 256, 0.0);
    std::vector<double> bias(128);
    for (std::size_t j = 0; j < 128; ++j) {
        weight[j * 256 + j] = 1.0;
        weight[j * 256 + j + 128] = 2.0;
        bias[j] = 0.01 * static_cast<double>(j);
    }
    const Var w = f.constant("fp32", {128, 256}, weight);
    const Var b = f.constant("fp32", {128}, bias);
    if (layout.fp16Output) {
        const Var rho = f.op("linear", {{"x", embedding}, {"weight", w}, {"bias", b}}, "fp32", {-1, 128});
        f.output(f.op("cast", {{"x", rho}, {"dtype", lit::str("fp16")}}, "fp16", {-1, 128}, layout.outputName));
    } else {
        f.output(f.op("linear", {{"x", embedding}, {"weight", w}, {"bias", b}}, "fp32", {-1, 128}, layout.outputName));
    }
    return model.write(directory);
}

// Segmentation, FBANK and embedding models with the real feature names.

/// A configuration with 1 s windows of 70 samples (10 frames of 7 classes
/// for the written segmentation model) and a 14-sample step.
inline OfflineDiarizerConfig smallWindows() {
    OfflineDiarizerConfig config;
    config.segmentation.sampleRate = 70;
    config.segmentation.windowDurationSeconds = 1.0;
    return config;
}

struct SegmentationLayout {
    std::int64_t frames = 10;
    std::int64_t classes = 7;
    /// "audio" fixed at [1, 1, W] and "segments" of rank 2 [F, C].
    bool batchOfOne = false;
    std::string outputName = "segments";
    /// Also an output "log_probs" holding the negated logits, declared first.
    bool withLogProbs = false;
    bool fp16Output = false;
    /// "audio" admits batches of 1 and of 32 windows only (enumerated shapes).
    bool batchesOfOneOr32 = false;
};

/// Segmentation.mlmodelc: the logits of frame f, class k are sample f × C + k of the window.
inline std::filesystem::path writeSegmentation(const std::filesystem::path& directory, SegmentationLayout layout = {}) {
    using namespace testsupport;
    ModelBuilder model;
    auto& f = model.function();
    const std::int64_t W = layout.frames * layout.classes;
    if (layout.batchOfOne) {
        const Var audio = f.input("audio", "fp32", {1, 1, W});
        f.output(f.op("reshape", {{"x", audio}, {"shape", lit::ints({layout.frames, layout.classes})}}, "fp32",
                      {layout.frames, layout.classes}, layout.outputName));
        return model.write(directory);
    }
    const Var audio = f.input("audio", "fp32", {-1, 1, W});
    if (layout.batchesOfOneOr32) {
        f.enumeratedShapes("audio", {{1, 1, W}, {32, 1, W}});
    } else {
        f.rangeShape("audio", {{1, 32}, {1, 1}, {W, W}});
    }
    const std::vector<std::int64_t> shape = {-1, layout.frames, layout.classes};
    const Var logits = f.op("reshape", {{"x", audio}, {"shape", lit::ints({-1, layout.frames, layout.classes})}},
                            "fp32", shape, layout.withLogProbs || layout.fp16Output ? "" : layout.outputName);
    if (layout.withLogProbs) {
        f.output(f.op("mul", {{"x", logits}, {"y", lit::f32(-1)}}, "fp32", shape, "log_probs"));
    }
    if (layout.fp16Output) {
        f.output(f.op("cast", {{"x", logits}, {"dtype", lit::str("fp16")}}, "fp16", shape, layout.outputName));
    } else if (layout.withLogProbs) {
        f.output(f.op("identity", {{"x", logits}}, "fp32", shape, layout.outputName));
    } else {
        f.output(logits);
    }
    return model.write(directory);
}

/// FBANK.mlmodelc: "audio" [1, 1, 70] reshaped to "fbank_features" [1, 10, 7].
inline std::filesystem::path writeFbank(const std::filesystem::path& directory) {
    using namespace testsupport;
    ModelBuilder model;
    auto& f = model.function();
    const Var audio = f.input("audio", "fp32", {1, 1, 70});
    f.output(f.op("reshape", {{"x", audio}, {"shape", lit::ints({1, 10, 7})}}, "fp32", {1, 10, 7}, "fbank_features"));
    return model.write(directory);
}

/// The weight frames that make `writeEmbedding` write its masked form.
inline constexpr std::int64_t maskedEmbeddingFrames = 10;

/// Embedding.mlmodelc: "fbank_features" [1, 10, 7] and "weights" [1, frames]
/// → "embedding" [1, 256] = weights·W1 + mean over frames(features)·W2, so
/// that embedding[0] is the sum of the weights, embedding[1 + k] the mean of
/// feature bin k, embedding[8] the first weight and the rest 0. With
/// `maskedEmbeddingFrames` weight frames it is the masked form above instead:
/// each local speaker's embedding holds the features of its own frames.
inline std::filesystem::path writeEmbedding(const std::filesystem::path& directory, std::int64_t frames = 589) {
    using namespace testsupport;
    ModelBuilder model;
    auto& f = model.function();
    const Var features = f.input("fbank_features", "fp32", {1, 10, 7});
    const Var weights = f.input("weights", "fp32", {1, frames});
    if (frames == maskedEmbeddingFrames) {
        // The masked form: embedding[k] = Σ_t weights[t] × features[t][k] for k < 7, the rest 0.
        const Var row = f.op("reshape", {{"x", weights}, {"shape", lit::ints({1, 1, 10})}}, "fp32", {1, 1, 10});
        const Var sums = f.op("matmul", {{"x", row}, {"y", features}}, "fp32", {1, 1, 7});
        const Var flat = f.op("reshape", {{"x", sums}, {"shape", lit::ints({1, 7})}}, "fp32", {1, 7});
        std::vector<double> place(256 * 7, 0.0);
        for (std::size_t k = 0; k < 7; ++k) place[k * 7 + k] = 1.0;
        f.output(f.op("linear", {{"x", flat}, {"weight", f.constant("fp32", {256, 7}, place)}}, "fp32", {1, 256},
                      "embedding"));
        return model.write(directory);
    }
    std::vector<double> w1(static_cast<std::size_t>(256 * frames), 0.0);
    for (std::int64_t t = 0; t < frames; ++t) w1[static_cast<std::size_t>(t)] = 1.0;
    w1[static_cast<std::size_t>(8 * frames)] = 1.0;
    std::vector<double> w2(256 * 7, 0.0);
    for (std::size_t k = 0; k < 7; ++k) w2[(1 + k) * 7 + k] = 1.0;
    const Var fromWeights = f.op("linear", {{"x", weights}, {"weight", f.constant("fp32", {256, frames}, w1)}}, "fp32",
                                 {1, 256});
    const Var mean = f.op("reduce_mean", {{"x", features}, {"axes", lit::ints({1})}, {"keep_dims", lit::boolean(false)}},
                          "fp32", {1, 7});
    const Var fromFeatures = f.op("linear", {{"x", mean}, {"weight", f.constant("fp32", {256, 7}, w2)}}, "fp32", {1, 256});
    f.output(f.op("add", {{"x", fromWeights}, {"y", fromFeatures}}, "fp32", {1, 256}, "embedding"));
    return model.write(directory);
}

/// The text of a "plda-parameters.json" holding `psi` as little-endian
/// float32 base64 under tensors.psi.data_base64, beside other keys readers
/// ignore.
inline std::string pldaParametersJson(const std::vector<float>& psi) {
    std::vector<std::uint8_t> bytes;
    for (float value : psi) {
        std::uint32_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        for (int shift = 0; shift < 32; shift += 8) bytes.push_back(static_cast<std::uint8_t>(bits >> shift));
    }
    return R"({"format":"plda","tensors":{"mu":{"shape":[128]},"psi":{"dtype":"float32","shape":[)" +
           std::to_string(psi.size()) + R"(],"data_base64":")" + velmora::bridge::base64Encode(bytes) + R"("}}})";
}

inline void writeText(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

/// The four models and the parameters file of the offline set, under their
/// real names, in `folder`: the small-window segmentation and FBANK models,
/// the masked embedding model and the PLDA projection; psi is 128 ones.
inline void writeOfflineModelSet(const std::filesystem::path& folder) {
    writeSegmentation(folder / "Segmentation.mlmodelc");
    writeFbank(folder / "FBank.mlmodelc");
    writeEmbedding(folder / "Embedding.mlmodelc", maskedEmbeddingFrames);
    writePldaRho(folder / "PldaRho.mlmodelc");
    writeText(folder / "plda-parameters.json", pldaParametersJson(std::vector<float>(128, 1.0f)));
}

/// Forwards to another model and records the shape of every input array
/// it was given under `recordedInput`; it can refuse its first predictions.
class RecordingModel : public coreml::MLModel {
public:
    RecordingModel(std::shared_ptr<coreml::MLModel> inner, std::string recordedInput)
        : inner_(std::move(inner)), recordedInput_(std::move(recordedInput)) {}

    const coreml::MLModelDescription& modelDescription() const override { return inner_->modelDescription(); }
    bool updatesInPlace(const std::string& input, const std::string& output) const override { return inner_->updatesInPlace(input, output); }

    /// Predictions still to refuse before answering.
    int failures = 0;
    /// Refuses every prediction from this one on (counted from 0).
    std::optional<int> failFrom;
    /// Called with each prediction's index before it is answered, outside the lock.
    std::function<void(int)> beforeAnswer;

    int predictionCount() const {
        std::lock_guard lock(mutex_);
        return predictions_;
    }

    std::vector<std::vector<int64_t>> shapes() const {
        std::lock_guard lock(mutex_);
        return shapes_;
    }

protected:
    std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLFeatureProvider& inputs, coreml::MLState*,
                                                       const coreml::MLPredictionOptions& options) override {
        int index = 0;
        {
            std::lock_guard lock(mutex_);
            if (auto array = inputs.multiArrayValue(recordedInput_)) shapes_.push_back(array->shape());
            index = predictions_++;
            if (failures > 0) {
                --failures;
                throw std::runtime_error("refused");
            }
        }
        if (beforeAnswer) beforeAnswer(index);
        if (failFrom && index >= *failFrom) throw std::runtime_error("refused " + recordedInput_);
        return inner_->prediction(inputs, options);
    }

private:
    std::shared_ptr<coreml::MLModel> inner_;
    std::string recordedInput_;
    mutable std::mutex mutex_;
    std::vector<std::vector<int64_t>> shapes_;
    int predictions_ = 0;
};

}  // namespace ostrelline::offlinetest
