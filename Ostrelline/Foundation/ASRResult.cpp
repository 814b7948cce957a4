// The transcription result, its JSON form and the rescoring copy.
#include "Ostrelline/Foundation/ASRResult.hpp"

#include "Ostrelline/Foundation/ASRJson.hpp"

namespace ostrelline {

namespace json = platform::json;

// Computed from this result's own two times, so it may differ from performanceMetrics->rtfx, which
// is stored separately. 10 s of audio processed in 0.5 s gives 20.
float ASRResult::rtfx() const { return static_cast<float>(duration) / static_cast<float>(processingTime); }

// Works on a full copy, leaving this result untouched. Confidence, token timings and metrics in
// the copy still come from the original recognition and are not adjusted to the new text.
ASRResult ASRResult::withRescoring(std::string newText, std::optional<std::vector<std::string>> detected,
                                   std::optional<std::vector<std::string>> applied) const {
    ASRResult copy = *this;
    copy.text = std::move(newText);
    copy.ctcDetectedTerms = std::move(detected);
    copy.ctcAppliedTerms = std::move(applied);
    return copy;
}

void to_json(json::Json& out, const ASRResult& value) {
    out = json::Json::object();
    out["text"] = value.text;
    out["confidence"] = json::floatValue(value.confidence);
    out["duration"] = value.duration;
    out["processingTime"] = value.processingTime;
    // Absent and empty stay distinct: no list writes no key, while an empty list writes an empty
    // array.
    if (value.tokenTimings) {
        json::Json timings = json::Json::array();
        for (const auto& timing : *value.tokenTimings) timings.push_back(timing);
        out["tokenTimings"] = std::move(timings);
    }
    if (value.performanceMetrics) out["performanceMetrics"] = *value.performanceMetrics;
    if (value.ctcDetectedTerms) out["ctcDetectedTerms"] = *value.ctcDetectedTerms;
    if (value.ctcAppliedTerms) out["ctcAppliedTerms"] = *value.ctcAppliedTerms;
}

void from_json(const json::Json& in, ASRResult& value) {
    json::requireObject(in, "ASRResult");
    value.text = json::requireString(in, "text");
    value.confidence = json::requireFloat(in, "confidence");
    value.duration = json::requireDouble(in, "duration");
    value.processingTime = json::requireDouble(in, "processingTime");
    // Each optional is reset before its key is looked up, so decoding into a reused object cannot
    // keep a value from earlier when the key is absent.
    value.tokenTimings.reset();
    if (json::optionalValue(in, "tokenTimings")) {
        // Presence was tested first because requireArray demands the key; here it serves to check
        // the type.
        const json::Json& timings = json::requireArray(in, "tokenTimings");
        std::vector<TokenTiming> list;
        list.reserve(timings.size());
        for (const auto& element : timings) list.push_back(element.get<TokenTiming>());
        // Stored only after all elements have decoded. If one throws, tokenTimings stays empty
        // rather than holding part of the list.
        value.tokenTimings = std::move(list);
    }
    value.performanceMetrics.reset();
    if (const json::Json* metrics = json::optionalValue(in, "performanceMetrics")) {
        value.performanceMetrics = metrics->get<ASRPerformanceMetrics>();
    }
    value.ctcDetectedTerms.reset();
    if (const json::Json* terms = json::optionalValue(in, "ctcDetectedTerms")) {
        // The key is passed along with the value because the value alone does not tell which field
        // it came from.
        value.ctcDetectedTerms = json::asStringArray(*terms, "ctcDetectedTerms");
    }
    value.ctcAppliedTerms.reset();
    if (const json::Json* terms = json::optionalValue(in, "ctcAppliedTerms")) {
        value.ctcAppliedTerms = json::asStringArray(*terms, "ctcAppliedTerms");
    }
}

std::string ASRResult::toJSON() const { return json::dump(json::Json(*this)); }

// Parses first, then get runs the from_json above on a new object, so a failure leaves the caller
// with an exception and no partial result.
ASRResult ASRResult::fromJSON(std::string_view text) { return json::parse(text).get<ASRResult>(); }

}  // namespace ostrelline
