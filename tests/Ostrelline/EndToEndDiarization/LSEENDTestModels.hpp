#pragma once

// LS-EEND models for the tests: a small configuration, its metadata text, a
// written model directory for the runtime, and a scripted model that writes
// its outputs into the bound arrays as the runtime does.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "Ostrelline/EndToEndDiarization/LSEENDMetadata.hpp"
#include "tests/support/MilModelWriter.hpp"
#include "tests/support/ScriptedModelBase.hpp"

namespace ostrelline::lseendtest {

/// 8 kHz, chunks of 10 output frames of 2 mel frames (1600 samples), context 2, 8 bands, warm-up 2, 4 speakers.
inline LSEENDMetadata smallMetadata() {
    LSEENDMetadata m;
    m.chunkSize = 10;
    m.frameDurationSeconds = 0.02f;
    m.maxSpeakers = 4;
    m.sampleRate = 8000;
    m.maxNspks = 2;
    m.hopLength = 80;
    m.winLength = 200;
    m.nMels = 8;
    m.contextSize = 2;
    m.subsampling = 2;
    m.convDelay = 2;
    m.nUnits = 8;
    m.nHeads = 2;
    m.encNLayers = 1;
    m.decNLayers = 1;
    m.convKernelSize = 3;
    return m;
}

/// The metadata as a model's "config" text, in snake case.
inline std::string configText(const LSEENDMetadata& m) {
    const auto i = [](std::int64_t v) { return std::to_string(v); };
    return "{\"chunk_size\": " + i(m.chunkSize) + ", \"frame_duration_seconds\": " +
           std::to_string(m.frameDurationSeconds) + ", \"max_speakers\": " + i(m.maxSpeakers) +
           ", \"sample_rate\": " + i(m.sampleRate) + ", \"max_nspks\": " + i(m.maxNspks) +
           ", \"hop_length\": " + i(m.hopLength) + ", \"win_length\": " + i(m.winLength) + ", \"n_mels\": " +
           i(m.nMels) + ", \"context_size\": " + i(m.contextSize) + ", \"subsampling\": " + i(m.subsampling) +
           ", \"conv_delay\": " + i(m.convDelay) + ", \"n_units\": " + i(m.nUnits) + ", \"n_heads\": " +
           i(m.nHeads) + ", \"enc_n_layers\": " + i(m.encNLayers) + ", \"dec_n_layers\": " + i(m.decNLayers) +
           ", \"conv_kernel_size\": " + i(m.convKernelSize) + "}";
}

/// The state inputs with their shapes.
inline std::vector<std::pair<std::string, std::vector<std::int64_t>>> stateShapes(const LSEENDMetadata& m) {
    const std::int64_t d = m.headDim();
    return {{"enc_kv", {m.encNLayers, 1, m.nHeads, d, d}},
            {"enc_scale", {m.encNLayers, 1}},
            {"enc_conv_cache", {m.encNLayers, 1, m.convKernelSize, m.nUnits}},
            {"cnn_window", {1, m.nUnits, 2 * m.convDelay}},
            {"dec_kv", {m.decNLayers, m.maxNspks, m.nHeads, d, d}},
            {"dec_scale", {m.decNLayers, 1}}};
}

/// The model's contract with known outputs: every state output is its input plus 1, and the probability of
/// speaker s in output frame j is the mean of band s over the frame's two mel frames (rows 2 + 2j and 3 + 2j).
inline void buildLseendModel(testsupport::ModelBuilder& model, const LSEENDMetadata& m) {
    using testsupport::lit::f32;
    using testsupport::lit::ints;
    auto& f = model.function();
    auto features = f.input("features", "fp32", {1, m.melFrames(), m.nMels});
    for (const auto& [name, shape] : stateShapes(m)) {
        auto state = f.input(name, "fp32", shape);
        f.output(f.op("add", {{"x", state}, {"y", f32(1.0)}}, "fp32", shape, name + "_new"));
    }
    f.input("valid_mask", "fp32", {m.chunkSize});
    const std::int64_t rows = m.chunkSize * m.subsampling;
    auto core = f.op("slice_by_index",
                     {{"x", features}, {"begin", ints({0, m.contextSize, 0})}, {"end", ints({1, m.contextSize + rows, m.nMels})}},
                     "fp32", {1, rows, m.nMels});
    auto grouped = f.op("reshape", {{"x", core}, {"shape", ints({1, m.chunkSize, m.subsampling * m.nMels})}}, "fp32",
                        {1, m.chunkSize, m.subsampling * m.nMels});
    std::vector<double> weight(static_cast<std::size_t>(m.maxSpeakers * m.subsampling * m.nMels), 0.0);
    for (std::int64_t s = 0; s < m.maxSpeakers; ++s)
        for (std::int64_t r = 0; r < m.subsampling; ++r)
            weight[static_cast<std::size_t>(s * m.subsampling * m.nMels + r * m.nMels + s)] = 1.0 / static_cast<double>(m.subsampling);
    f.output(f.op("linear", {{"x", grouped}, {"weight", f.constant("fp32", {m.maxSpeakers, m.subsampling * m.nMels}, weight)}},
                  "fp32", {1, m.chunkSize, m.maxSpeakers}, "probs"));
    model.setUserDefined("config", configText(m));
}

/// A model that writes `value(call, frame, slot)` into the bound "probs" array and adds 1 to every state
/// array through its binding; `beforeCall` may throw. It records each call's mask and features.
class ScriptedLseend : public velmora::testsupport::ScriptedModelBase {
public:
    using Value = std::function<float(int call, std::int64_t frame, std::int64_t slot)>;

    ScriptedLseend(const LSEENDMetadata& m, Value value)
        : ScriptedModelBase(description(m)), metadata_(m), value_(std::move(value)) {}

    void setValue(Value value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    std::function<void(int call)> beforeCall;
    /// Silent output frames (mean normalised feature at most −1, as silence after audio gives) answer 0 in every slot.
    bool gateOnSpeech = false;
    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    std::vector<std::vector<float>> masks() const {
        std::lock_guard lock(mutex_);
        return masks_;
    }
    std::vector<std::vector<float>> features() const {
        std::lock_guard lock(mutex_);
        return features_;
    }

protected:
    std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLFeatureProvider& inputs, coreml::MLState*,
                                                       const coreml::MLPredictionOptions& options) override {
        int call = 0;
        Value value;
        {
            std::lock_guard lock(mutex_);
            call = calls_++;
            masks_.push_back(inputs.multiArrayValue("valid_mask")->toFloats());
            features_.push_back(inputs.multiArrayValue("features")->toFloats());
            value = value_;
        }
        if (beforeCall) beforeCall(call);
        const auto mel = inputs.multiArrayValue("features")->toFloats();
        // Output frame j reads mel rows contextSize + j × subsampling onwards.
        const auto silent = [&](std::int64_t j) {
            if (!gateOnSpeech) return false;
            double sum = 0;
            const std::int64_t first = (metadata_.contextSize + j * metadata_.subsampling) * metadata_.nMels;
            const std::int64_t count = metadata_.subsampling * metadata_.nMels;
            for (std::int64_t i = first; i < first + count; ++i) sum += mel[static_cast<std::size_t>(i)];
            return sum / static_cast<double>(count) <= -1.0;
        };
        auto out = std::make_shared<coreml::MLDictionaryFeatureProvider>();
        for (const auto& [name, array] : options.outputBackings) {
            if (name == "probs") {
                for (std::int64_t j = 0; j < array->shape()[1]; ++j)
                    for (std::int64_t s = 0; s < array->shape()[2]; ++s) array->setValue({0, j, s}, silent(j) ? 0.0f : value(call, j, s));
            } else {
                for (std::int64_t i = 0; i < array->count(); ++i) array->setValue(i, array->value(i) + 1.0);
            }
            out->set(name, array);
        }
        return out;
    }

private:
    static coreml::MLModelDescription description(const LSEENDMetadata& m) {
        coreml::MLModelDescription d;
        d.metadata.creatorDefined["config"] = configText(m);
        return d;
    }

    LSEENDMetadata metadata_;
    mutable std::mutex mutex_;
    Value value_;
    int calls_ = 0;
    std::vector<std::vector<float>> masks_;
    std::vector<std::vector<float>> features_;
};

}  // namespace ostrelline::lseendtest
