#pragma once

// JSON forms of the recognition results for code that composes them into
// larger documents. Include only from .cpp files (the JSON header is heavy).

#include "Ostrelline/Foundation/ASRPerformanceMetrics.hpp"
#include "Ostrelline/Foundation/ASRResult.hpp"
#include "Ostrelline/Foundation/TokenTiming.hpp"
#include "Ostrelline/Foundation/WordTiming.hpp"
#include "platform/foundation/Json.hpp"

namespace ostrelline {

// Found by argument-dependent lookup: `Json j = result;`, `j.get<ASRResult>()`.
// Decoding throws platform::json::JsonError naming the missing or mistyped key.
void to_json(platform::json::Json& json, const TokenTiming& value);
void from_json(const platform::json::Json& json, TokenTiming& value);
void to_json(platform::json::Json& json, const WordTiming& value);
void from_json(const platform::json::Json& json, WordTiming& value);
void to_json(platform::json::Json& json, const ASRPerformanceMetrics& value);
void from_json(const platform::json::Json& json, ASRPerformanceMetrics& value);
void to_json(platform::json::Json& json, const ASRResult& value);
void from_json(const platform::json::Json& json, ASRResult& value);

}  // namespace ostrelline
