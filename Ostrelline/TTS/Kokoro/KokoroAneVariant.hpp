#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Ostrelline/ModelHub/Repo.hpp"

namespace ostrelline {

/// The language build of the Kokoro model set: which hub folder is fetched,
/// which voice is the default and where voice packs lie.
enum class KokoroAneVariant { english, mandarin, japanese };

namespace KokoroAneVariants {

/// english, mandarin, japanese.
const std::vector<KokoroAneVariant>& allCases();
/// "english", "mandarin", "japanese".
std::string_view rawValue(KokoroAneVariant variant);
/// Exact, case-sensitive match of a raw value.
std::optional<KokoroAneVariant> parse(std::string_view raw);
/// `kokoroAne`, `kokoroAneZh`, `kokoroAneJa`.
Repo repo(KokoroAneVariant variant);
/// "af_heart", "zf_001", "jf_alpha".
std::string defaultVoice(KokoroAneVariant variant);
/// Voice packs lie in "voices/" of the repository folder for every build but English.
bool useVoicesSubdir(KokoroAneVariant variant);

}  // namespace KokoroAneVariants

}  // namespace ostrelline
