#pragma once

#include <memory>
#include <optional>

#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline {

/// What the TDT decoder carries between the decoding calls of one
/// transcription: the prediction network's LSTM state, the last token fed
/// to it, its cached output and the frame overshoot of the last window.
/// A value type whose tensors are shared: copies share the tensors.
struct TdtDecoderState {
    /// Width of the prediction network's LSTM.
    static constexpr int64_t kStateWidth = 640;

    /// [decoderLayers, 1, 640] Float32, `h_in` / `h_out`.
    std::shared_ptr<coreml::MLMultiArray> hiddenState;
    /// [decoderLayers, 1, 640] Float32, `c_in` / `c_out`.
    std::shared_ptr<coreml::MLMultiArray> cellState;
    std::optional<int> lastToken;
    /// Cached `decoder` output for `lastToken`; empty when nothing is cached.
    std::shared_ptr<coreml::MLMultiArray> predictorOutput;
    std::optional<int> timeJump;

    /// Zero-filled aligned tensors; throws what the array factory throws.
    explicit TdtDecoderState(int decoderLayers);
    /// As the constructor, but a failure stops the process with
    /// "Failed to allocate decoder state: " and the error's description.
    static TdtDecoderState make(int decoderLayers);

    /// True when there is neither a last token nor a cached output.
    bool isFresh() const { return !lastToken && !predictorOutput; }

    /// Zeroes both tensors in place and clears the last token, the cached
    /// output and the time jump.
    void reset();

    /// Takes `h_out` and `c_out` from a prediction network output, each only
    /// when present as a multi-array.
    void update(const coreml::MLFeatureProvider& output);

    /// Sets every element of `array` to zero, honouring its strides.
    static void zeroFill(coreml::MLMultiArray& array);
};

}  // namespace ostrelline
