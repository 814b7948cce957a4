#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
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
};

}  // namespace ostrelline
