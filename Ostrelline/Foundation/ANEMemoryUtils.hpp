#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/coreml/MLMultiArray.hpp"
#include "platform/foundation/Error.hpp"

namespace ostrelline {

/// Arrays laid out as the runtime prepares them for the Neural Engine:
/// memory aligned to 64 bytes, innermost rows padded to 16 elements.
class ANEMemoryUtils {
public:
    static constexpr std::size_t aneAlignment = 64;
    static constexpr int64_t aneTileSize = 16;

    class ANEMemoryError : public platform::Error {
    public:
        enum class Kind { allocationFailed, invalidShape, unsupportedDataType };
        explicit ANEMemoryError(Kind kind) : kind_(kind) {}
        Kind kind() const { return kind_; }
        bool operator==(const ANEMemoryError& other) const { return kind_ == other.kind_; }
        std::string description() const override;

    private:
        Kind kind_;
    };

    /// Innermost stride 1; for rank 2 and more the next stride is the
    /// innermost length rounded up to a multiple of 16, each outer stride the
    /// inner stride times the inner extent. [2, 3, 20] gives [96, 32, 1].
    static std::vector<int64_t> calculateOptimalStrides(std::span<const int64_t> shape);

    /// Bytes per element: 2 for 16-bit floats, 8 for 64-bit floats, 1 for
    /// 8-bit integers, else 4.
    static std::size_t getElementSize(coreml::MLMultiArrayDataType dataType);

    /// A new array over 64-byte-aligned memory it owns, with the aligned
    /// strides of `shape`; all bytes zero when `zeroClear`. Throws
    /// `ANEMemoryError` (allocationFailed) when the memory cannot be had.
    static std::shared_ptr<coreml::MLMultiArray> createAlignedArray(
        std::vector<int64_t> shape, coreml::MLMultiArrayDataType dataType, bool zeroClear);

    /// A view of `source`'s memory starting `offset` elements in, with `shape`
    /// and the given strides (default: the aligned strides of `shape`). The
    /// view frees nothing and is valid while the source lives. Throws
    /// `ANEMemoryError` (invalidShape) when it would reach outside the source.
    static std::shared_ptr<coreml::MLMultiArray> createZeroCopyView(
        const std::shared_ptr<coreml::MLMultiArray>& source, int64_t offset, std::vector<int64_t> shape,
        std::optional<std::vector<int64_t>> strides = std::nullopt);

    /// Copies every element of `source` into `destination` (same shape and
    /// type), honouring both arrays' strides: one block move when the strides
    /// are equal, one move per innermost row otherwise. Arrays of different
    /// shapes or types are left alone.
    static void strideAwareCopy(const coreml::MLMultiArray& source, coreml::MLMultiArray& destination);

    /// A new aligned array of 16-bit floats with the values of a 32-bit float
    /// array. Throws `ANEMemoryError` (unsupportedDataType) for other types.
    static std::shared_ptr<coreml::MLMultiArray> convertToFloat16(const coreml::MLMultiArray& source);
};

/// Reads the first and the last element of a non-empty array (touching both
/// ends of its memory).
void prefetchToNeuralEngine(const coreml::MLMultiArray& array);

}  // namespace ostrelline
