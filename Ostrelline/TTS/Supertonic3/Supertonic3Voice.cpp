// The Supertonic3 preset voices, weight quantisations and vector-estimator choices.
#include "Ostrelline/TTS/Supertonic3/Supertonic3Voice.hpp"

#include "platform/foundation/RawValue.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace {

using V = Supertonic3Voice;
using Q = Supertonic3Quantization;

// Listing, naming and parsing of voices all read this table. Its row order is the order allCases()
// returns, and the count in the type has to change together with the rows.
constexpr platform::RawValueTable<V, 10> voiceNames{{
    {V::f1, "F1"}, {V::f2, "F2"}, {V::f3, "F3"}, {V::f4, "F4"}, {V::f5, "F5"},
    {V::m1, "M1"}, {V::m2, "M2"}, {V::m3, "M3"}, {V::m4, "M4"}, {V::m5, "M5"},
}};

constexpr platform::RawValueTable<Q, 3> quantizationNames{{{Q::int8, "int8"}, {Q::int6, "int6"}, {Q::int4, "int4"}}};

}  // namespace

namespace Supertonic3Voices {
const std::vector<Supertonic3Voice>& allCases() {
    // Built on the first call and kept for the life of the program, so the returned reference
    // stays valid; initialisation of a local static is thread-safe.
    static const std::vector<Supertonic3Voice> cases = [] {
        std::vector<Supertonic3Voice> all;
        for (const auto& [voice, name] : voiceNames) all.push_back(voice);
        return all;
    }();
    return cases;
}
std::string_view rawValue(Supertonic3Voice voice) { return platform::nameOfCase(voiceNames, voice); }
std::optional<Supertonic3Voice> parse(std::string_view raw) { return platform::caseNamed(voiceNames, raw); }
// Upper-casing first lets "m3" find "M3", which parse() alone would refuse.
std::optional<Supertonic3Voice> fromName(std::string_view name) { return parse(platform::text::uppercased(name)); }
std::string fileName(Supertonic3Voice voice) { return "voice_styles/" + std::string(rawValue(voice)) + ".json"; }
}  // namespace Supertonic3Voices

namespace Supertonic3Quantizations {
const std::vector<Supertonic3Quantization>& allCases() {
    // Listed by hand, not taken from quantizationNames, so a new quantisation has to be added in
    // both places.
    static const std::vector<Supertonic3Quantization> cases = {Q::int8, Q::int6, Q::int4};
    return cases;
}
std::string_view rawValue(Supertonic3Quantization quantization) {
    return platform::nameOfCase(quantizationNames, quantization);
}
std::optional<Supertonic3Quantization> parse(std::string_view raw) { return platform::caseNamed(quantizationNames, raw); }
}  // namespace Supertonic3Quantizations

std::optional<Supertonic3Quantization> Supertonic3VectorEstimator::quantization() const {
    // The fp16Dynamic factory fills quantization_ with int8 only because the field needs some
    // value; it must not reach callers as a real choice.
    if (kind_ == Kind::fp16Dynamic) return std::nullopt;
    return quantization_;
}

// For example, aneBucketed(int4) gives "ane-int4".
std::optional<std::string> Supertonic3VectorEstimator::downloadVariant() const {
    const std::string q(Supertonic3Quantizations::rawValue(quantization_));
    switch (kind_) {
        case Kind::dynamic: return "dyn-" + q;
        case Kind::aneBucketed: return "ane-" + q;
        case Kind::fp16Dynamic: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace ostrelline
