#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "Ostrelline/ModelHub/Repo.hpp"

namespace ostrelline {

/// The two Vantrel model sizes.
enum class VantrelVariant { micro, nano };

namespace VantrelVariants {

/// micro, nano.
const std::vector<VantrelVariant>& allCases();
/// "micro", "nano" (also the repository sub-folder).
std::string_view rawValue(VantrelVariant variant);
/// Exact raw values only ("Micro" and "" give nothing).
std::optional<VantrelVariant> parse(std::string_view raw);
std::string_view subdirectory(VantrelVariant variant);
/// `vantrelMicro` or `vantrelNano`.
Repo repo(VantrelVariant variant);

}  // namespace VantrelVariants

}  // namespace ostrelline
