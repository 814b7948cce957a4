#pragma once

#include <memory>

#include "Ostrelline/EndToEndDiarization/LSEENDMetadata.hpp"
#include "platform/coreml/MLMultiArray.hpp"

namespace ostrelline {

/// The recurrent state of an LS-EEND model: six float32 arrays in the
/// Neural Engine layout, each an input of the model whose "_new" output is
/// written back into it. Moved from owner to owner; a duplicate exists only
/// through `copy()` or `copy(to)`.
struct LSEENDState {
    std::shared_ptr<coreml::MLMultiArray> encRetKv;      ///< [encNLayers, 1, nHeads, headDim, headDim]
    std::shared_ptr<coreml::MLMultiArray> encRetScale;   ///< [encNLayers, 1]
    std::shared_ptr<coreml::MLMultiArray> encConvCache;  ///< [encNLayers, 1, convKernelSize, nUnits]
    std::shared_ptr<coreml::MLMultiArray> cnnWindow;     ///< [1, nUnits, 2 × convDelay]
    std::shared_ptr<coreml::MLMultiArray> decRetKv;      ///< [decNLayers, maxNspks, nHeads, headDim, headDim]
    std::shared_ptr<coreml::MLMultiArray> decRetScale;   ///< [decNLayers, 1]

    /// Six zero arrays of the metadata's shapes (allocation failures thrown).
    explicit LSEENDState(const LSEENDMetadata& metadata);
    /// Takes the arrays as they are.
    LSEENDState(std::shared_ptr<coreml::MLMultiArray> encRetKv, std::shared_ptr<coreml::MLMultiArray> encRetScale,
                std::shared_ptr<coreml::MLMultiArray> encConvCache, std::shared_ptr<coreml::MLMultiArray> cnnWindow,
                std::shared_ptr<coreml::MLMultiArray> decRetKv, std::shared_ptr<coreml::MLMultiArray> decRetScale);
    LSEENDState(LSEENDState&&) = default;
    LSEENDState& operator=(LSEENDState&&) = default;
    LSEENDState(const LSEENDState&) = delete;
    LSEENDState& operator=(const LSEENDState&) = delete;

    /// Every element of every array zero, over each array's whole storage.
    void reset();
    /// New aligned arrays of the same shapes holding the same values.
    LSEENDState copy() const;
    /// Copies each array into the matching array of `other`, honouring both layouts.
    void copy(LSEENDState& other) const;
};

}  // namespace ostrelline
