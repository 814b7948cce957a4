// The TDT decoder state carried between the decoding calls of one transcription.
#include "Ostrelline/ASR/TDT/TdtDecoderState.hpp"

#include <cstring>

#include "Ostrelline/Foundation/ANEMemoryUtils.hpp"
#include "platform/foundation/Precondition.hpp"

namespace ostrelline {

// Holds the recurrent state that one decoding call leaves for the next. Construction allocates
// both tensors and zeroes them, update swaps in the tensors of a prediction output, and reset
// returns everything to the starting state for reuse. Copies of the struct share tensors, so
// zeroing in place reaches them all, whereas update affects just the copy it is called on.
TdtDecoderState::TdtDecoderState(int decoderLayers) {
    const std::vector<int64_t> shape{decoderLayers, 1, kStateWidth};
    hiddenState = ANEMemoryUtils::createAlignedArray(shape, coreml::MLMultiArrayDataType::float32, true);
    cellState = ANEMemoryUtils::createAlignedArray(shape, coreml::MLMultiArrayDataType::float32, true);
    zeroFill(*hiddenState);
    zeroFill(*cellState);
}

TdtDecoderState TdtDecoderState::make(int decoderLayers) {
    try {
        return TdtDecoderState(decoderLayers);
    } catch (const std::exception& error) {
        const std::string message = "Failed to allocate decoder state: " + platform::describe(error);
        VELMORA_FATAL(message.c_str());
    }
}

void TdtDecoderState::zeroFill(coreml::MLMultiArray& array) {
    if (array.count() == 0) return;
    // Without gaps between elements the whole block can be cleared at once, as all-zero bytes are
    // 0.0 in IEEE floats.
    if (array.isContiguous()) {
        const std::size_t bytes = static_cast<std::size_t>(array.storageExtent()) *
                                  coreml::elementSize(array.dataType());
        std::memset(array.dataPointer(), 0, bytes);
        return;
    }
    for (int64_t i = 0; i < array.count(); ++i) array.setValue(i, 0.0);
}

void TdtDecoderState::reset() {
    if (hiddenState) zeroFill(*hiddenState);
    if (cellState) zeroFill(*cellState);
    lastToken.reset();
    predictorOutput.reset();
    timeJump.reset();
}

// Leaves lastToken and predictorOutput alone, so the caller must keep those in step with the new
// tensors.
void TdtDecoderState::update(const coreml::MLFeatureProvider& output) {
    if (auto h = output.multiArrayValue("h_out")) hiddenState = std::move(h);
    if (auto c = output.multiArrayValue("c_out")) cellState = std::move(c);
}

}  // namespace ostrelline
