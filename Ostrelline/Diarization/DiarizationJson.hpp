#pragma once

// JSON forms of the diarization records for code that composes them into
// larger documents. Include only from .cpp files (the JSON header is heavy).

#include "Ostrelline/Diarization/ChunkEmbedding.hpp"
#include "Ostrelline/Diarization/PipelineTimings.hpp"
#include "Ostrelline/Diarization/Speaker.hpp"
#include "platform/foundation/Json.hpp"

namespace ostrelline {

// Found by argument-dependent lookup. Decoding throws
// platform::json::JsonError naming the missing or mistyped key.
void to_json(platform::json::Json& json, const PipelineTimings& value);
void from_json(const platform::json::Json& json, PipelineTimings& value);
void to_json(platform::json::Json& json, const ChunkEmbedding& value);
void from_json(const platform::json::Json& json, ChunkEmbedding& value);
void to_json(platform::json::Json& json, const RawEmbedding& value);
void from_json(const platform::json::Json& json, RawEmbedding& value);
void to_json(platform::json::Json& json, const Speaker& value);
void from_json(const platform::json::Json& json, Speaker& value);

}  // namespace ostrelline
