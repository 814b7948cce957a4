#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace coreml {

/// Compute units with the platform's raw values. Stored and reported;
/// everything runs on the CPU.
enum class MLComputeUnits : int32_t {
    cpuOnly = 0,
    cpuAndGPU = 1,
    all = 2,
    cpuAndNeuralEngine = 3,
};

inline int32_t rawValue(MLComputeUnits units) { return static_cast<int32_t>(units); }
std::optional<MLComputeUnits> parseMLComputeUnits(int32_t raw);
/// "cpuOnly", "cpuAndGPU", "all", "cpuAndNeuralEngine".
std::string computeUnitsName(MLComputeUnits units);

/// How a model is loaded (held as `std::shared_ptr<MLModelConfiguration>`).
struct MLModelConfiguration {
    MLComputeUnits computeUnits = MLComputeUnits::all;
    bool allowLowPrecisionAccumulationOnGPU = false;
    /// The function of a multi-function program to use (else the default one).
    std::optional<std::string> functionName;
    std::optional<std::string> modelDisplayName;
    /// Threads one prediction may use for its kernels (this runtime's own
    /// setting); unset: every core of the machine.
    std::optional<int> threadCount;
    /// Products with int8 weights may quantize their activations to 8 bits
    /// per row (this runtime's own setting; about twice as fast, with errors
    /// around 0.5 % of an output's range instead of float rounding). Off:
    /// weights are dequantized exactly inside the products.
    bool quantizedActivations = false;
};

}  // namespace coreml
