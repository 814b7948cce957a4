#pragma once

// A program that ends in `classify` is a classifier: its two results are
// the predicted class (a string or an int64) and a dictionary class ->
// probability. The interpreter runs tensors only, so before compiling, the
// op's results are rewritten to an int32 scalar (the index of the winning
// class) and an fp32 vector (the probabilities in class order); the model
// turns those into the feature values with the class labels kept here.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/coreml/MLFeatureValue.hpp"
#include "platform/coreml/mil/Ast.hpp"

namespace coreml::mil {

/// The classes of a classify op: int64 or string labels, in class order.
struct ClassLabels {
    bool int64Labels = false;
    std::vector<int64_t> ints;
    std::vector<std::string> strings;

    std::size_t count() const { return int64Labels ? ints.size() : strings.size(); }
    MLFeatureKey key(std::size_t i) const {
        return int64Labels ? MLFeatureKey(ints[i]) : MLFeatureKey(strings[i]);
    }
};

/// Reads the `classes` argument of a classify statement: an inline list or
/// one-dimensional tensor literal of strings or int64 values, each class
/// once. Throws MLModelError (invalid model) naming the op otherwise.
ClassLabels classLabels(const Statement& classify);

struct Classifier {
    std::string labelOutput;
    std::string probabilitiesOutput;
    ClassLabels classes;
};

/// Finds the classify op among the top-level statements of `function`,
/// checks that nothing reads its results, and rewrites the result types as
/// described above. Nothing when the function has no classify op; a
/// classify op in a nested block stays as it is (and is refused when
/// compiled).
std::optional<Classifier> lowerClassifier(Function& function);

}  // namespace coreml::mil
