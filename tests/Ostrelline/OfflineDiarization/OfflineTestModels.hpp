#pragma once

// Written model directories and model wrappers shared by the offline
// diarization tests.

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/coreml/MLModel.hpp"
#include "tests/support/MilModelWriter.hpp"

namespace ostrelline::offlinetest {

/// The projection of the written PLDA model: rho_j = e_j + 2 e_(j+128) + 0.01 j.
inline double expectedRho(const std::vector<float>& embedding, std::size_t j) {
    return static_cast<double>(embedding[j]) + 2.0 * static_cast<double>(embedding[j + 128]) + 0.01 * static_cast<double>(j);
}

struct PldaLayout {
    std::string outputName = "rho";
    bool fp16Output = false;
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

/// Forwards to another model and records the shape of every input array
/// it was given under `recordedInput`.
class RecordingModel : public coreml::MLModel {
public:
    RecordingModel(std::shared_ptr<coreml::MLModel> inner, std::string recordedInput)
        : inner_(std::move(inner)), recordedInput_(std::move(recordedInput)) {}

    const coreml::MLModelDescription& modelDescription() const override { return inner_->modelDescription(); }

    std::vector<std::vector<int64_t>> shapes() const {
        std::lock_guard lock(mutex_);
        return shapes_;
    }

protected:
    std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLFeatureProvider& inputs, coreml::MLState*,
                                                       const coreml::MLPredictionOptions& options) override {
        if (auto array = inputs.multiArrayValue(recordedInput_)) {
            std::lock_guard lock(mutex_);
            shapes_.push_back(array->shape());
        }
        return inner_->prediction(inputs, options);
    }

private:
    std::shared_ptr<coreml::MLModel> inner_;
    std::string recordedInput_;
    mutable std::mutex mutex_;
    std::vector<std::vector<int64_t>> shapes_;
};

}  // namespace ostrelline::offlinetest
