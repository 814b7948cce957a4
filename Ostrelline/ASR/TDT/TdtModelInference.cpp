// The TDT joint step and the copy of the projection it reads.
#include "Ostrelline/ASR/TDT/TdtModelInference.hpp"

#include <limits>

#include <cblas.h>

#include "Ostrelline/ASR/TDT/TdtDecoderState.hpp"
#include "Ostrelline/ASR/TDT/TdtErrors.hpp"
#include "Ostrelline/Foundation/ANEMemoryUtils.hpp"

namespace ostrelline {

namespace {

// The decoding call allocates its decoder step with the same state width, so that buffer passes
// the destination check in normalizeDecoderProjection.
constexpr int64_t kProjectionWidth = TdtDecoderState::kStateWidth;

// Guards the casts to blasint in normalizeDecoderProjection, where a stride too large for 32 bits
// could be cut short.
bool fitsInt32(int64_t value) {
    return value >= std::numeric_limits<int32_t>::min() && value <= std::numeric_limits<int32_t>::max();
}

// For example, {1, 640, 1} becomes "1x640x1".
std::string joinedShape(const std::vector<int64_t>& shape) {
    std::string text;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        if (i > 0) text += "x";
        text += std::to_string(shape[i]);
    }
    return text;
}

/// The single element of a one-element output, read through its strides.
std::shared_ptr<coreml::MLMultiArray> requireOutput(const coreml::MLFeatureProvider& output,
                                                    const char* name) {
    auto array = output.multiArrayValue(name);
    // Throws on a missing output, so runJointPrepared can use the result without a null check.
    if (!array) throwProcessingFailed(std::string("Joint decision output missing ") + name);
    return array;
}

// The probability may arrive in any of these widths, since it is read through floatValue; the
// token id and duration have to be Int32.
bool isFloatType(coreml::MLMultiArrayDataType type) {
    return type == coreml::MLMultiArrayDataType::float32 ||
           type == coreml::MLMultiArrayDataType::float16 ||
           type == coreml::MLMultiArrayDataType::float64;
}

std::optional<std::vector<int>> extractInt32Array(const coreml::MLFeatureProvider& output,
                                                  const std::string& key) {
    auto array = output.multiArrayValue(key);
    // Absence is not an error here, unlike a wrong type: the caller decides whether a missing
    // output is acceptable.
    if (!array) return std::nullopt;
    if (array->dataType() != coreml::MLMultiArrayDataType::int32) {
        throwProcessingFailed("Expected Int32 for " + key + ", got " +
                              std::to_string(coreml::rawValue(array->dataType())));
    }
    const std::vector<int32_t> values = array->toInt32s();
    return std::vector<int>(values.begin(), values.end());
}

std::optional<std::vector<float>> extractFloat32Array(const coreml::MLFeatureProvider& output,
                                                      const std::string& key) {
    auto array = output.multiArrayValue(key);
    if (!array) return std::nullopt;
    if (array->dataType() != coreml::MLMultiArrayDataType::float32) {
        throwProcessingFailed("Expected Float32 for " + key + ", got " +
                              std::to_string(coreml::rawValue(array->dataType())));
    }
    return array->toFloats();
}

}  // namespace

std::vector<std::string> ReusableJointInputProvider::featureNames() const {
    return {"encoder_step", "decoder_step"};
}

std::optional<coreml::MLFeatureValue> ReusableJointInputProvider::featureValue(
    const std::string& name) const {
    // These names must match the list in featureNames; another name gives no value.
    if (name == "encoder_step") return coreml::MLFeatureValue(encoderStep_);
    if (name == "decoder_step") return coreml::MLFeatureValue(decoderStep_);
    return std::nullopt;
}

TdtJointDecision TdtModelInference::runJointPrepared(
    const EncoderFrameView& encoderFrames, int64_t timeIndex, coreml::MLModel& model,
    float* encoderDestPtr, int64_t encoderDestStride, const coreml::MLFeatureProvider& inputProvider,
    const std::shared_ptr<coreml::MLMultiArray>& tokenIdBacking,
    const std::shared_ptr<coreml::MLMultiArray>& tokenProbBacking,
    const std::shared_ptr<coreml::MLMultiArray>& durationBacking, bool needsTopK) {
    // Must come before the prediction, because the input provider wraps the tensor written here.
    // The decoder step has to be filled beforehand by normalizeDecoderProjection.
    encoderFrames.copyFrame(timeIndex, encoderDestPtr, encoderDestStride);

    // Replaces whatever the previous prediction put here: the prediction network's run sets its
    // LSTM tensors in the same options.
    predictionOptions.outputBackings = {
        {"token_id", tokenIdBacking},
        {"token_prob", tokenProbBacking},
        {"duration", durationBacking},
    };
    const auto output = model.prediction(inputProvider, predictionOptions);

    // Read from the returned output rather than from the backings, so the values are right even if
    // the model answers in other tensors.
    const auto tokenId = requireOutput(*output, "token_id");
    const auto tokenProb = requireOutput(*output, "token_prob");
    const auto duration = requireOutput(*output, "duration");
    // One element each is what makes index 0 below the whole answer; an empty tensor would have no
    // element to read.
    if (tokenId->count() != 1 || tokenProb->count() != 1 || duration->count() != 1) {
        throwProcessingFailed("Joint decision returned unexpected tensor shapes");
    }
    if (tokenId->dataType() != coreml::MLMultiArrayDataType::int32 ||
        duration->dataType() != coreml::MLMultiArrayDataType::int32 ||
        !isFloatType(tokenProb->dataType())) {
        throwProcessingFailed("Joint decision returned unexpected tensor types: token_id " +
                              coreml::dataTypeName(tokenId->dataType()) + ", token_prob " +
                              coreml::dataTypeName(tokenProb->dataType()) + ", duration " +
                              coreml::dataTypeName(duration->dataType()));
    }

    TdtJointDecision decision;
    decision.tokenId = tokenId->intValue(0);
    decision.probability = tokenProb->floatValue(0);
    decision.durationBinIndex = duration->intValue(0);

    if (needsTopK) {
        auto ids = extractInt32Array(*output, "top_k_ids");
        auto logits = extractFloat32Array(*output, "top_k_logits");
        // Both present or both absent is accepted; with both absent the language filters leave the
        // token as it is. One alone would leave ids without logits or the reverse.
        if (ids.has_value() != logits.has_value()) {
            throwProcessingFailed(
                "Joint decision top-K outputs must be present as a pair (top_k_ids + top_k_logits)");
        }
        // Entry i of one list belongs to entry i of the other, so the lengths must agree.
        if (ids && ids->size() != logits->size()) {
            throwProcessingFailed("Joint decision top-K length mismatch: " + std::to_string(ids->size()) +
                                  " vs " + std::to_string(logits->size()));
        }
        decision.topKIds = std::move(ids);
        decision.topKLogits = std::move(logits);
    }
    return decision;
}

std::shared_ptr<coreml::MLMultiArray> TdtModelInference::normalizeDecoderProjection(
    const coreml::MLMultiArray& projection, std::shared_ptr<coreml::MLMultiArray> destination) {
    const auto& shape = projection.shape();
    if (shape.size() != 3) {
        throwProcessingFailed("Invalid decoder projection rank: " + coreml::MLMultiArray::shapeText(shape));
    }
    if (shape[0] != 1) {
        throwProcessingFailed("Unsupported decoder batch dimension: " + std::to_string(shape[0]));
    }
    // The copy at the end reads the data as 4-byte floats, so another element type would be
    // misread.
    if (projection.dataType() != coreml::MLMultiArrayDataType::float32) {
        throwProcessingFailed("Unsupported decoder projection type: " +
                              coreml::dataTypeName(projection.dataType()));
    }
    std::size_t hiddenAxis;
    std::size_t timeAxis;
    // [1, 1, 640] takes hidden axis 2 and [1, 640, 1] takes axis 1. For [1, 640, 640] the first
    // test wins and the time check then rejects it, since 640 is not 1.
    if (shape[2] == kProjectionWidth) {
        hiddenAxis = 2;
        timeAxis = 1;
    } else if (shape[1] == kProjectionWidth) {
        hiddenAxis = 1;
        timeAxis = 2;
    } else {
        throwProcessingFailed("Decoder projection hidden size mismatch: " +
                              coreml::MLMultiArray::shapeText(shape));
    }
    if (shape[timeAxis] != 1) {
        throwProcessingFailed("Decoder projection time axis must be 1: " +
                              coreml::MLMultiArray::shapeText(shape));
    }

    // The decoding loop passes its own decoder step here, the tensor the joint input wraps, so the
    // next joint call sees the copy without a new input being built.
    if (destination) {
        if (destination->dataType() != coreml::MLMultiArrayDataType::float32 ||
            destination->shape() != std::vector<int64_t>{1, kProjectionWidth, 1}) {
            throwProcessingFailed("Prepared decoder step shape mismatch: " + joinedShape(destination->shape()));
        }
    } else {
        destination = ANEMemoryUtils::createAlignedArray({1, kProjectionWidth, 1},
                                                         coreml::MLMultiArrayDataType::float32, true);
    }

    // The two strides are taken separately because the layouts may differ: a dense source has
    // stride 1, while a padded destination could have 16 floats from one value to the next.
    const int64_t sourceStride = projection.strides()[hiddenAxis];
    const int64_t destinationStride = destination->strides()[1];
    if (!fitsInt32(destinationStride)) {
        throwProcessingFailed("Decoder destination stride exceeds supported range");
    }
    if (!fitsInt32(sourceStride)) throwProcessingFailed("Decoder projection stride exceeds supported range");

    // Value i goes from source offset i * sourceStride to destination offset i *
    // destinationStride, so the 640 values land in place and padding between them is not written.
    cblas_scopy(static_cast<blasint>(kProjectionWidth), projection.data<const float>(),
                static_cast<blasint>(sourceStride), destination->data<float>(),
                static_cast<blasint>(destinationStride));
    return destination;
}

}  // namespace ostrelline
