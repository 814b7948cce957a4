// The timing and memory report of one transcription, and its summary text.
#include "Ostrelline/Foundation/ASRPerformanceMetrics.hpp"

#include "Ostrelline/Foundation/ASRJson.hpp"
#include "platform/foundation/Numbers.hpp"

namespace ostrelline {

namespace json = platform::json;
using platform::numbers::format;

// Times are printed with three decimals, the speed factor and memory with one. The total is the
// stored field, not a sum of the three stages, so the printed stages need not add up to it.
std::string ASRPerformanceMetrics::summary() const {
    std::string out = "Performance Metrics:\n- Preprocessor: ";
    out += format("%.3f", preprocessorTime);
    out += "s\n- Encoder: ";
    out += format("%.3f", encoderTime);
    out += "s\n- Decoder: ";
    out += format("%.3f", decoderTime);
    out += "s\n- Total: ";
    out += format("%.3f", totalProcessingTime);
    out += "s\n- RTFx: ";
    out += format("%.1f", rtfx);
    out += "x real-time\n- Peak Memory: ";
    out += format("%.1f", peakMemoryMB);
    out += " MB\n- GPU Utilization: ";
    // The doubled percent sign prints one literal "%". The value is not scaled, so 42.5 prints as
    // "42.5%" and 0.5 as "0.5%".
    out += gpuUtilization ? format("%.1f%%", *gpuUtilization) : "N/A";
    return out;
}

void to_json(json::Json& out, const ASRPerformanceMetrics& value) {
    // Replaces whatever the target held, so no older keys remain.
    out = json::Json::object();
    out["preprocessorTime"] = value.preprocessorTime;
    out["encoderTime"] = value.encoderTime;
    out["decoderTime"] = value.decoderTime;
    out["totalProcessingTime"] = value.totalProcessingTime;
    out["rtfx"] = json::floatValue(value.rtfx);
    out["peakMemoryMB"] = json::floatValue(value.peakMemoryMB);
    // The key is left out when there is no value, which from_json reads back as absent.
    if (value.gpuUtilization) out["gpuUtilization"] = json::floatValue(*value.gpuUtilization);
}

// Fields are overwritten one after another, so a throw at a later key leaves the earlier ones
// already changed. fromJSON avoids exposing this, because its half-filled object is lost with the
// exception.
void from_json(const json::Json& in, ASRPerformanceMetrics& value) {
    json::requireObject(in, "ASRPerformanceMetrics");
    value.preprocessorTime = json::requireDouble(in, "preprocessorTime");
    value.encoderTime = json::requireDouble(in, "encoderTime");
    value.decoderTime = json::requireDouble(in, "decoderTime");
    value.totalProcessingTime = json::requireDouble(in, "totalProcessingTime");
    value.rtfx = json::requireFloat(in, "rtfx");
    value.peakMemoryMB = json::requireFloat(in, "peakMemoryMB");
    value.gpuUtilization = json::optionalFloat(in, "gpuUtilization");
}

// The conversion to Json finds the to_json above by argument-dependent lookup.
std::string ASRPerformanceMetrics::toJSON() const { return json::dump(json::Json(*this)); }

ASRPerformanceMetrics ASRPerformanceMetrics::fromJSON(std::string_view text) {
    return json::parse(text).get<ASRPerformanceMetrics>();
}

}  // namespace ostrelline
