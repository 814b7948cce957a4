#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "platform/foundation/RawValue.hpp"

namespace ostrelline {

/// The PocketTTS language packs (French exists only with 24 layers).
enum class PocketTtsLanguage {
    english,
    french24L,
    german,
    german24L,
    italian,
    italian24L,
    portuguese,
    portuguese24L,
    spanish,
    spanish24L,
};

inline constexpr platform::RawValueTable<PocketTtsLanguage, 10> pocketTtsLanguageRawValues{{
    {PocketTtsLanguage::english, "english"},
    {PocketTtsLanguage::french24L, "french_24l"},
    {PocketTtsLanguage::german, "german"},
    {PocketTtsLanguage::german24L, "german_24l"},
    {PocketTtsLanguage::italian, "italian"},
    {PocketTtsLanguage::italian24L, "italian_24l"},
    {PocketTtsLanguage::portuguese, "portuguese"},
    {PocketTtsLanguage::portuguese24L, "portuguese_24l"},
    {PocketTtsLanguage::spanish, "spanish"},
    {PocketTtsLanguage::spanish24L, "spanish_24l"},
}};

inline std::string_view rawValue(PocketTtsLanguage language) {
    return platform::nameOfCase(pocketTtsLanguageRawValues, language);
}

/// Exact, case-sensitive match of a raw value.
inline std::optional<PocketTtsLanguage> parsePocketTtsLanguage(std::string_view raw) {
    return platform::caseNamed(pocketTtsLanguageRawValues, raw);
}

namespace PocketTtsLanguages {

/// Every pack, in the order of the table.
const std::array<PocketTtsLanguage, 10>& allCases();
/// "v2.1/" and the raw value: the pack's folder in the repository and the cache.
std::string repoSubdirectory(PocketTtsLanguage language);
/// 24 for the "_24l" packs, 6 for the others.
int transformerLayers(PocketTtsLanguage language);

}  // namespace PocketTtsLanguages

}  // namespace ostrelline
