// The decoded token with its time span, and its JSON form.
#include "Ostrelline/Foundation/TokenTiming.hpp"

#include "Ostrelline/Foundation/ASRJson.hpp"

namespace ostrelline {

namespace json = platform::json;

// The JSON conversion in toJSON() ends up here. Starting from a new object drops whatever `out`
// held before.
void to_json(json::Json& out, const TokenTiming& value) {
    out = json::Json::object();
    out["token"] = value.token;
    out["tokenId"] = value.tokenId;
    out["startTime"] = value.startTime;
    out["endTime"] = value.endTime;
    out["confidence"] = json::floatValue(value.confidence);
}

// The keys must match those written by to_json(), or the round trip through toJSON() and
// fromJSON() breaks. Fields are filled in order, so a throw leaves the earlier ones already
// changed in `value`.
void from_json(const json::Json& in, TokenTiming& value) {
    json::requireObject(in, "TokenTiming");
    value.token = json::requireString(in, "token");
    value.tokenId = json::requireInt(in, "tokenId");
    value.startTime = json::requireDouble(in, "startTime");
    value.endTime = json::requireDouble(in, "endTime");
    value.confidence = json::requireFloat(in, "confidence");
}

std::string TokenTiming::toJSON() const { return json::dump(json::Json(*this)); }

TokenTiming TokenTiming::fromJSON(std::string_view text) { return json::parse(text).get<TokenTiming>(); }

}  // namespace ostrelline
