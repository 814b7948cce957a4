#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace ostrelline {

/// The seven stage models of the Kokoro acoustic chain, in pipeline order.
enum class KokoroAneStage { albert, postAlbert, alignment, prosody, noise, vocoder, tail };

namespace KokoroAneStages {

/// The seven stages in pipeline order.
const std::vector<KokoroAneStage>& allCases();
/// The stage name of error payloads: "albert", "postAlbert", ...
std::string_view rawValue(KokoroAneStage stage);
/// Exact, case-sensitive match of a raw value.
std::optional<KokoroAneStage> parse(std::string_view raw);
/// The compiled model directory of the stage ("KokoroAlbert.mlmodelc", ...).
std::string_view bundleName(KokoroAneStage stage);

}  // namespace KokoroAneStages

}  // namespace ostrelline
