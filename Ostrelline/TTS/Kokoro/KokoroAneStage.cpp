// The seven Kokoro stages: raw values and the bundle names of the catalogue.
#include "Ostrelline/TTS/Kokoro/KokoroAneStage.hpp"

#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "platform/foundation/RawValue.hpp"

namespace ostrelline::KokoroAneStages {

namespace {

using S = KokoroAneStage;

// Maps each stage to two fixed names, one for messages and parsing and one for its model
// directory. Both tables are keyed by the enum value, and rawValue, parse and bundleName are plain
// lookups in them. A new stage needs a row in each table, a larger table size and an entry in
// allCases.
constexpr platform::RawValueTable<S, 7> rawValues{{
    {S::albert, "albert"},
    {S::postAlbert, "postAlbert"},
    {S::alignment, "alignment"},
    {S::prosody, "prosody"},
    {S::noise, "noise"},
    {S::vocoder, "vocoder"},
    {S::tail, "tail"},
}};

constexpr platform::RawValueTable<S, 7> bundleNames{{
    {S::albert, ModelNames::KokoroAne::albert},
    {S::postAlbert, ModelNames::KokoroAne::postAlbert},
    {S::alignment, ModelNames::KokoroAne::alignment},
    {S::prosody, ModelNames::KokoroAne::prosody},
    {S::noise, ModelNames::KokoroAne::noise},
    {S::vocoder, ModelNames::KokoroAne::vocoder},
    {S::tail, ModelNames::KokoroAne::tail},
}};

}  // namespace

const std::vector<KokoroAneStage>& allCases() {
    // Built once on first use and handed out by reference. The order is written by hand and must
    // follow the pipeline, since it is not derived from the enum.
    static const std::vector<KokoroAneStage> cases = {S::albert, S::postAlbert, S::alignment, S::prosody,
                                                      S::noise,  S::vocoder,    S::tail};
    return cases;
}

std::string_view rawValue(KokoroAneStage stage) { return platform::nameOfCase(rawValues, stage); }

std::optional<KokoroAneStage> parse(std::string_view raw) { return platform::caseNamed(rawValues, raw); }

std::string_view bundleName(KokoroAneStage stage) { return platform::nameOfCase(bundleNames, stage); }

}  // namespace ostrelline::KokoroAneStages
