#pragma once

#include <optional>

#include "Ostrelline/ModelHub/ModelNames.hpp"

namespace ostrelline {

/// The streaming Sortformer configuration (the fields the model catalogue reads).
struct SortformerConfig {
    /// The model variant this configuration belongs to; absent for a hand-made one.
    std::optional<ModelNames::Sortformer::Variant> modelVariant;
    /// Which weight precision of the model files to load.
    ModelNames::Sortformer::ModelPrecision precision = ModelNames::Sortformer::ModelPrecision::fp16;
};

}  // namespace ostrelline
