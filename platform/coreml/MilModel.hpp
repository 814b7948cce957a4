#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/mil/Classifier.hpp"

namespace coreml {

namespace mil {
class CompiledFunction;
class Frame;
class ReturnedBuffers;
class ThreadPool;
class WeightFiles;
struct Program;
}  // namespace mil

/// The runtime's model: a compiled ML Program function run by the CPU
/// interpreter. Thread-safe: concurrent predictions use separate frames.
class MilModel : public MLModel {
public:
    static std::shared_ptr<MilModel> load(const std::filesystem::path& path,
                                          std::shared_ptr<const MLModelConfiguration> configuration);
    ~MilModel() override;

    const MLModelDescription& modelDescription() const override { return description_; }
    std::shared_ptr<const MLModelConfiguration> configuration() const override { return configuration_; }
    std::shared_ptr<MLState> makeState() override;
    bool updatesInPlace(const std::string& input, const std::string& output) const override;
    /// The function this model runs.
    const std::string& functionName() const { return functionName_; }
    /// The steps a prediction runs once the compiler has fused what it
    /// could (an element-wise chain counts once).
    std::size_t compiledStepCount() const;

protected:
    std::shared_ptr<MLFeatureProvider> predict(const MLFeatureProvider& inputs, MLState* state,
                                               const MLPredictionOptions& options) override;

private:
    MilModel() = default;
    std::unique_ptr<mil::Frame> takeFrame();

    void giveBack(std::unique_ptr<mil::Frame> frame);

    std::shared_ptr<const MLModelConfiguration> configuration_;
    MLModelDescription description_;
    std::string functionName_;
    std::optional<mil::Classifier> classifier_;
    std::unique_ptr<mil::WeightFiles> weights_;
    std::unique_ptr<mil::CompiledFunction> function_;
    std::shared_ptr<mil::ThreadPool> pool_;
    std::mutex framesMutex_;
    std::vector<std::unique_ptr<mil::Frame>> frames_;
    /// The buffers of output arrays callers have let go, for the next prediction's frame.
    std::shared_ptr<mil::ReturnedBuffers> returned_;
};

}  // namespace coreml
