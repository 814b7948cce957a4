// The embedding of one local speaker of one analysis chunk, with its PLDA features.
#include "Ostrelline/Diarization/ChunkEmbedding.hpp"

#include "Ostrelline/Diarization/DiarizationJson.hpp"

namespace ostrelline {

namespace json = platform::json;

// Converts a ChunkEmbedding to JSON text and back. The JSON library finds to_json and from_json by
// name and argument type when toJSON builds a Json value and fromJSON calls get, so their names
// and signatures have to stay. Both must use the same keys, since decoding requires each key that
// encoding writes.
void to_json(json::Json& out, const ChunkEmbedding& value) {
    out = json::Json::object();
    out["speakerId"] = value.speakerId;
    out["chunkIndex"] = value.chunkIndex;
    out["speakerIndex"] = value.speakerIndex;
    out["startTimeSeconds"] = value.startTimeSeconds;
    out["endTimeSeconds"] = value.endTimeSeconds;
    out["embedding256"] = json::floatArray(value.embedding256);
    out["rho128"] = value.rho128;
}

// Fields are assigned one after another, so a failure partway leaves value partly filled; fromJSON
// never returns such an object, because the exception leaves it first.
void from_json(const json::Json& in, ChunkEmbedding& value) {
    json::requireObject(in, "ChunkEmbedding");
    value.speakerId = json::requireString(in, "speakerId");
    value.chunkIndex = json::requireInt(in, "chunkIndex");
    value.speakerIndex = json::requireInt(in, "speakerIndex");
    value.startTimeSeconds = json::requireDouble(in, "startTimeSeconds");
    value.endTimeSeconds = json::requireDouble(in, "endTimeSeconds");
    value.embedding256 = json::asFloatArray(json::requireArray(in, "embedding256"), "embedding256");
    value.rho128 = json::asDoubleArray(json::requireArray(in, "rho128"), "rho128");
}

std::string ChunkEmbedding::toJSON() const { return json::dump(json::Json(*this)); }

ChunkEmbedding ChunkEmbedding::fromJSON(std::string_view text) { return json::parse(text).get<ChunkEmbedding>(); }

}  // namespace ostrelline
