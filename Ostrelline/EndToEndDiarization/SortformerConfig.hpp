#pragma once

#include <optional>
#include <string>

#include "Ostrelline/ModelHub/ModelNames.hpp"

namespace ostrelline {

/// The streaming Sortformer configuration (the fields the model catalogue reads).
struct SortformerConfig {
    /// The model variant this configuration belongs to; absent for a hand-made one.
    std::optional<ModelNames::Sortformer::Variant> modelVariant;
    /// Which weight precision of the model files to load.
    ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;
};

namespace ModelNames::Sortformer {
/// The configuration's file; no value when it names no variant.
inline std::optional<std::string> bundle(const SortformerConfig& config) {
    return bundle(config.modelVariant, config.precision);
}
}  // namespace ModelNames::Sortformer

}  // namespace ostrelline
