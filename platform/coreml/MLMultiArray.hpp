#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace coreml {

/// Element types of multi-arrays, with the platform's raw values.
enum class MLMultiArrayDataType : int32_t {
    float16 = 65552,
    float32 = 65568,
    float64 = 65600,
    int32 = 131104,
    int8 = 131080,
};

inline int32_t rawValue(MLMultiArrayDataType type) { return static_cast<int32_t>(type); }
std::optional<MLMultiArrayDataType> parseMLMultiArrayDataType(int32_t raw);
/// Bytes per element: 2, 4, 8, 4, 1.
std::size_t elementSize(MLMultiArrayDataType type);
/// "Float16", "Float32", "Float64", "Int32", "Int8".
std::string dataTypeName(MLMultiArrayDataType type);

/// A multi-dimensional array over strided memory, held as
/// `std::shared_ptr<MLMultiArray>`; identity is the pointer.
///
/// Element access by logical (row-major) linear index or by multi-index
/// honours the strides; fp16 elements read and write as float. The memory is
/// either owned (made by the array, or caller memory with a deleter) or
/// borrowed (caller memory without a deleter: a view valid while its owner lives).
class MLMultiArray {
public:
    using Deleter = std::function<void(void*)>;

    /// A contiguous, zero-filled array. Throws MLModelError (invalidArgument)
    /// for a negative dimension or an overflowing size.
    static std::shared_ptr<MLMultiArray> make(std::vector<int64_t> shape, MLMultiArrayDataType dataType);
    /// The same without the zero fill, for a caller that writes every element.
    static std::shared_ptr<MLMultiArray> makeUninitialised(std::vector<int64_t> shape, MLMultiArrayDataType dataType);
    /// An array over caller memory with strides in elements (one per
    /// dimension, non-negative). With a deleter the array owns the memory and
    /// calls the deleter once when released; without one it borrows it.
    static std::shared_ptr<MLMultiArray> make(void* data, std::vector<int64_t> shape,
                                              MLMultiArrayDataType dataType, std::vector<int64_t> strides,
                                              Deleter deleter = nullptr);
    /// A contiguous array holding `values` (row-major) converted to `dataType`.
    static std::shared_ptr<MLMultiArray> fromValues(std::vector<int64_t> shape, MLMultiArrayDataType dataType,
                                                    std::span<const float> values);
    static std::shared_ptr<MLMultiArray> fromValues(std::vector<int64_t> shape, MLMultiArrayDataType dataType,
                                                    std::initializer_list<float> values);
    /// The row-major contiguous strides of a shape.
    static std::vector<int64_t> contiguousStrides(std::span<const int64_t> shape);

    MLMultiArray(const MLMultiArray&) = delete;
    MLMultiArray& operator=(const MLMultiArray&) = delete;
    ~MLMultiArray();

    const std::vector<int64_t>& shape() const { return shape_; }
    /// Strides in elements, one per dimension.
    const std::vector<int64_t>& strides() const { return strides_; }
    MLMultiArrayDataType dataType() const { return dataType_; }
    /// Number of logical elements (product of the shape; 1 for rank 0).
    int64_t count() const { return count_; }
    int64_t rank() const { return static_cast<int64_t>(shape_.size()); }
    void* dataPointer() const { return data_; }
    template <class T>
    T* data() const { return static_cast<T*>(data_); }
    /// True when the strides are the row-major contiguous ones (ignoring
    /// dimensions of size 1).
    bool isContiguous() const;
    /// Elements spanned in memory from the data pointer (max offset + 1; 0 when empty).
    int64_t storageExtent() const;

    /// Storage offset (elements from the data pointer) of a logical linear
    /// index / multi-index. Out-of-range indices throw MLModelError.
    int64_t storageOffset(int64_t linearIndex) const;
    int64_t storageOffset(std::span<const int64_t> indices) const;

    /// Element get/set (throw MLModelError on an index out of range).
    /// Integers read exactly; setting an integer element truncates toward
    /// zero and saturates.
    double value(int64_t linearIndex) const;
    double value(std::span<const int64_t> indices) const;
    double value(std::initializer_list<int64_t> indices) const {
        return value(std::span<const int64_t>(indices.begin(), indices.size()));
    }
    float floatValue(int64_t linearIndex) const { return static_cast<float>(value(linearIndex)); }
    int32_t intValue(int64_t linearIndex) const { return static_cast<int32_t>(value(linearIndex)); }
    void setValue(int64_t linearIndex, double newValue);
    void setValue(std::span<const int64_t> indices, double newValue);
    void setValue(std::initializer_list<int64_t> indices, double newValue) {
        setValue(std::span<const int64_t>(indices.begin(), indices.size()), newValue);
    }

    /// All elements in logical row-major order, as float / int32.
    std::vector<float> toFloats() const;
    std::vector<int32_t> toInt32s() const;
    /// Writes `values` (row-major, exactly count() of them) through the strides.
    void assignFloats(std::span<const float> values);

    /// Text of the shape: "[1, 80, 3000]".
    static std::string shapeText(std::span<const int64_t> shape);

private:
    MLMultiArray() = default;
    double readStorage(int64_t offset) const;
    void writeStorage(int64_t offset, double newValue);

    std::vector<int64_t> shape_;
    std::vector<int64_t> strides_;
    MLMultiArrayDataType dataType_ = MLMultiArrayDataType::float32;
    int64_t count_ = 0;
    void* data_ = nullptr;
    Deleter deleter_;
};

}  // namespace coreml
