// The PocketTTS language packs: their folders and transformer depths.
#include "Ostrelline/TTS/PocketTTS/PocketTtsLanguage.hpp"

namespace ostrelline::PocketTtsLanguages {

// Answers questions about a pack from its enum value alone. The list is copied from
// pocketTtsLanguageRawValues on the first call and keeps the table's order, and the folder reuses
// the same raw value, so french24L gives v2.1/french_24l.
const std::array<PocketTtsLanguage, 10>& allCases() {
    static const std::array<PocketTtsLanguage, 10> cases = [] {
        std::array<PocketTtsLanguage, 10> result{};
        for (std::size_t i = 0; i < result.size(); ++i) result[i] = pocketTtsLanguageRawValues[i].first;
        return result;
    }();
    return cases;
}

std::string repoSubdirectory(PocketTtsLanguage language) { return "v2.1/" + std::string(rawValue(language)); }

int transformerLayers(PocketTtsLanguage language) {
    switch (language) {
        case PocketTtsLanguage::french24L:
        case PocketTtsLanguage::german24L:
        case PocketTtsLanguage::italian24L:
        case PocketTtsLanguage::portuguese24L:
        case PocketTtsLanguage::spanish24L: return 24;
        // A 24-layer pack that is not named in the cases above silently gets 6.
        default: return 6;
    }
}

}  // namespace ostrelline::PocketTtsLanguages
