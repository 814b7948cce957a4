// Model descriptions: feature and shape constraints, compute units, model configuration.
#include "platform/coreml/MLModelDescription.hpp"

#include <algorithm>

#include "platform/coreml/MLModelConfiguration.hpp"
#include "platform/coreml/MLModelError.hpp"
#include "platform/coreml/MLState.hpp"

namespace coreml {

// Answers questions about a loaded model's description: whether a shape is allowed, which feature
// has a given name, and how compute units convert from and to raw values and names. It also gives
// access to the buffers of a state by name. Lookups are linear searches that return the first
// match, or null when there is none.
std::optional<MLComputeUnits> parseMLComputeUnits(int32_t raw) {
    // The bounds mirror the contiguous enumerators 0 to 3, so a new unit needs a wider range here.
    if (raw < 0 || raw > 3) return std::nullopt;
    return static_cast<MLComputeUnits>(raw);
}

std::string computeUnitsName(MLComputeUnits units) {
    switch (units) {
        case MLComputeUnits::cpuOnly: return "cpuOnly";
        case MLComputeUnits::cpuAndGPU: return "cpuAndGPU";
        case MLComputeUnits::all: return "all";
        case MLComputeUnits::cpuAndNeuralEngine: return "cpuAndNeuralEngine";
    }
    // Reached for a value outside the enumerators, which is printed as its number.
    return std::to_string(rawValue(units));
}

bool MLMultiArrayConstraint::allowsShape(std::span<const int64_t> candidate) const {
    switch (shapeConstraint.type) {
        case MLMultiArrayShapeConstraintType::unspecified:
            // The four-iterator form compares lengths too, so a different rank is refused without
            // reading past either end.
            return std::equal(candidate.begin(), candidate.end(), shape.begin(), shape.end());
        case MLMultiArrayShapeConstraintType::enumerated:
            // Only the listed shapes count: the default `shape` is not consulted, and an empty
            // list allows nothing.
            for (const auto& allowed : shapeConstraint.enumeratedShapes)
                if (std::equal(candidate.begin(), candidate.end(), allowed.begin(), allowed.end())) return true;
            return false;
        case MLMultiArrayShapeConstraintType::range: {
            const auto& ranges = shapeConstraint.sizeRangeForDimension;
            // The rank check must come first, since the loop indexes `candidate` by the number of
            // ranges. With ranges 1...1 and 1...512, {1, 512} passes, while {1, 513} and {512}
            // fail.
            if (candidate.size() != ranges.size()) return false;
            for (std::size_t i = 0; i < ranges.size(); ++i)
                if (!ranges[i].contains(candidate[i])) return false;
            return true;
        }
    }
    return false;
}

namespace {
// The pointer leads into the given vector, so it is valid only while that vector lives and is not
// reallocated.
const MLFeatureDescription* find(const std::vector<MLFeatureDescription>& list, const std::string& name) {
    for (const auto& d : list)
        if (d.name == name) return &d;
    return nullptr;
}
std::map<std::string, MLFeatureDescription> byName(const std::vector<MLFeatureDescription>& list) {
    std::map<std::string, MLFeatureDescription> map;
    // `emplace` leaves an existing key alone, so the first of two equal names wins, as in `find`.
    // The map holds copies, sorted by name rather than in declaration order.
    for (const auto& d : list) map.emplace(d.name, d);
    return map;
}
}  // namespace

const MLFeatureDescription* MLModelDescription::input(const std::string& name) const { return find(inputs, name); }
const MLFeatureDescription* MLModelDescription::output(const std::string& name) const { return find(outputs, name); }
const MLFeatureDescription* MLModelDescription::state(const std::string& name) const { return find(states, name); }
std::map<std::string, MLFeatureDescription> MLModelDescription::inputDescriptionsByName() const { return byName(inputs); }
std::map<std::string, MLFeatureDescription> MLModelDescription::outputDescriptionsByName() const {
    return byName(outputs);
}
std::map<std::string, MLFeatureDescription> MLModelDescription::stateDescriptionsByName() const {
    return byName(states);
}

std::vector<std::string> MLState::stateNames() const {
    std::vector<std::string> names;
    for (const auto& entry : buffers_) names.push_back(entry.first);
    return names;
}

std::shared_ptr<MLMultiArray> MLState::multiArray(const std::string& name) const {
    for (const auto& entry : buffers_)
        if (entry.first == name) return entry.second;
    return nullptr;
}

void MLState::withMultiArray(const std::string& name, const std::function<void(MLMultiArray&)>& body) const {
    // The local shared pointer keeps the array alive while `body` runs. `body` may write to it
    // although this method is const.
    auto array = multiArray(name);
    // An unknown name throws here, whereas `multiArray` reports it as null.
    if (!array) throw MLModelError::invalidArgument("no state named '" + name + "'");
    body(*array);
}

}  // namespace coreml
