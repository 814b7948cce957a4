// The Kokoro language builds: raw values, hub repositories, default voices and the voice-pack folder rule.
#include "Ostrelline/TTS/Kokoro/KokoroAneVariant.hpp"

#include "Ostrelline/TTS/Kokoro/KokoroAneConstants.hpp"
#include "platform/foundation/RawValue.hpp"

namespace ostrelline::KokoroAneVariants {

namespace {

using V = KokoroAneVariant;

// Ties each language build to its text name, hub repository, default voice and voice-pack layout.
// The functions keep no changing state and depend only on the variant given. A new build needs a
// table row, an entry in allCases and a case in both switches.
constexpr platform::RawValueTable<V, 3> rawValues{{
    {V::english, "english"},
    {V::mandarin, "mandarin"},
    {V::japanese, "japanese"},
}};

}  // namespace

const std::vector<KokoroAneVariant>& allCases() {
    static const std::vector<KokoroAneVariant> cases = {V::english, V::mandarin, V::japanese};
    return cases;
}

std::string_view rawValue(KokoroAneVariant variant) { return platform::nameOfCase(rawValues, variant); }

std::optional<KokoroAneVariant> parse(std::string_view raw) { return platform::caseNamed(rawValues, raw); }

Repo repo(KokoroAneVariant variant) {
    switch (variant) {
        case V::english: return Repo::kokoroAne;
        case V::mandarin: return Repo::kokoroAneZh;
        case V::japanese: return Repo::kokoroAneJa;
    }
    // Reached only by a value outside the three named cases, such as one made by a cast; it then
    // counts as English.
    return Repo::kokoroAne;
}

std::string defaultVoice(KokoroAneVariant variant) {
    switch (variant) {
        case V::english: return std::string(KokoroAneConstants::defaultVoice);
        case V::mandarin: return std::string(KokoroAneConstants::defaultVoiceMandarin);
        case V::japanese: return std::string(KokoroAneConstants::defaultVoiceJapanese);
    }
    return std::string(KokoroAneConstants::defaultVoice);
}

// Written as an exclusion, so a newly added build uses the "voices" folder unless this line is
// changed.
bool useVoicesSubdir(KokoroAneVariant variant) { return variant != V::english; }

}  // namespace ostrelline::KokoroAneVariants
