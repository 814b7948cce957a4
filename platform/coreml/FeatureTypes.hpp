#pragma once

// Conversions shared by description reading, input binding and output
// collection: program types to array types, type texts, shape checks.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreml/MLFeatureValue.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "platform/coreml/mil/Ast.hpp"
#include "platform/coreml/mil/Classifier.hpp"

namespace coreml {

/// The array type of a program type, where there is one.
std::optional<MLMultiArrayDataType> arrayTypeOf(mil::DType t);
/// Output arrays: floats keep their width, every integer and bool type is int32.
MLMultiArrayDataType outputArrayType(mil::DType t);
std::string featureTypeText(MLFeatureType t);
/// A data type as error texts print it: its raw value and name.
std::string typeText(MLMultiArrayDataType t);
/// Whether an array shape fits a declared one (negative: any size).
bool dimsCompatible(const std::vector<int64_t>& milDims, const std::vector<int64_t>& shape);
/// True for a tensor of one element: rank 0 or every dimension 1 (or flexible).
bool holdsOneElement(const mil::TypeNode& type);

/// What a feature is to a classifier: its predicted class, its class ->
/// probability dictionary, or neither.
enum class ClassifierRole { none, label, probabilities };
ClassifierRole roleOf(const std::optional<mil::Classifier>& classifier, const std::string& name);

/// Calls f(logicalIndex, elementOffset) over an array in row-major order,
/// following its strides.
template <class F>
void forEachOffset(const MLMultiArray& array, F&& f) {
    const auto& shape = array.shape();
    const auto& strides = array.strides();
    const int rank = static_cast<int>(shape.size());
    const int64_t count = array.count();
    if (count == 0) return;
    std::vector<int64_t> index(static_cast<std::size_t>(rank), 0);
    int64_t offset = 0;
    for (int64_t i = 0; i < count; ++i) {
        f(i, offset);
        for (int d = rank - 1; d >= 0; --d) {
            if (++index[static_cast<std::size_t>(d)] < shape[static_cast<std::size_t>(d)]) {
                offset += strides[static_cast<std::size_t>(d)];
                break;
            }
            offset -= strides[static_cast<std::size_t>(d)] * (shape[static_cast<std::size_t>(d)] - 1);
            index[static_cast<std::size_t>(d)] = 0;
        }
    }
}

}  // namespace coreml
