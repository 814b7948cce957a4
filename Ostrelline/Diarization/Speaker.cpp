// The speaker record of the speaker database: history upkeep, merging, snapshots and JSON.
#include "Ostrelline/Diarization/Speaker.hpp"

#include <algorithm>
#include <limits>

#include "Ostrelline/Diarization/DiarizationJson.hpp"
#include "Ostrelline/Diarization/SpeakerUtilities.hpp"
#include "Ostrelline/Foundation/VDSPOperations.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/Numbers.hpp"
#include "platform/foundation/SaturatingArithmetic.hpp"

namespace ostrelline {

namespace json = platform::json;
namespace dates = platform::dates;

namespace {

// Keeps a speaker's main embedding in step with a bounded history of segment embeddings, and turns
// both into snapshots and JSON. Additions, removals and merges change the history first and then
// call recalculateMainEmbedding, which derives the main embedding from it. updateMainEmbedding
// goes one step further and blends the new segment into the result. Decoding takes another path:
// it restores the written values without normalising or recalculating.
SpeakerDate now() { return std::chrono::system_clock::now(); }

/// True when the sum of squares is above the energy floor (a NaN sum is not).
bool audible(const std::vector<float>& embedding) {
    // The floor of 0.01 on the sum of squares means a length above 0.1: {0.06, 0.06} sums to
    // 0.0072 and is quiet, {0.1, 0.1} sums to 0.02 and passes. An empty embedding is quiet too.
    float sum = 0;
    for (const float v : embedding) sum += v * v;
    return sum > Speaker::energyFloor;
}

}  // namespace

std::optional<std::int64_t> numericSpeakerId(std::string_view id) {
    const std::optional<long long> value = platform::numbers::parseInt(id);
    return value ? std::optional<std::int64_t>(*value) : std::nullopt;
}

RawEmbedding::RawEmbedding(platform::UUID segmentId, const std::vector<float>& embedding, SpeakerDate timestamp)
    : segmentId(segmentId), embedding(VDSPOperations::l2Normalize(embedding)), timestamp(timestamp) {}

// Bypasses the normalising constructor; the random id and current time set by default are
// overwritten at once.
RawEmbedding RawEmbedding::stored(platform::UUID segmentId, std::vector<float> embedding, SpeakerDate timestamp) {
    RawEmbedding entry;
    entry.segmentId = segmentId;
    entry.embedding = std::move(embedding);
    entry.timestamp = timestamp;
    return entry;
}

Speaker::Speaker(std::optional<std::string> id, std::optional<std::string> name,
                 const std::vector<float>& currentEmbedding, float duration, std::optional<SpeakerDate> createdAt,
                 std::optional<SpeakerDate> updatedAt, bool isPermanent)
    : duration(duration), isPermanent(isPermanent) {
    const SpeakerDate current = now();
    this->id = id ? std::move(*id) : platform::UUID::random().uuidString();
    // The fallback reads this->id, since the parameter id may already have been moved from; the id
    // must therefore be set before the name.
    this->name = name ? std::move(*name) : this->id;
    this->currentEmbedding = VDSPOperations::l2Normalize(currentEmbedding);
    this->createdAt = createdAt.value_or(current);
    this->updatedAt = updatedAt.value_or(current);
}

void Speaker::addRawEmbedding(RawEmbedding entry) {
    if (!audible(entry.embedding)) return;
    if (rawEmbeddings.size() >= maxRawEmbeddings) rawEmbeddings.erase(rawEmbeddings.begin());
    rawEmbeddings.push_back(std::move(entry));
    recalculateMainEmbedding();
}

std::optional<RawEmbedding> Speaker::removeRawEmbedding(const platform::UUID& segmentId) {
    const auto found = std::find_if(rawEmbeddings.begin(), rawEmbeddings.end(),
                                    [&](const RawEmbedding& entry) { return entry.segmentId == segmentId; });
    if (found == rawEmbeddings.end()) return std::nullopt;
    RawEmbedding removed = std::move(*found);
    rawEmbeddings.erase(found);
    // When the last entry has gone there is no mean to take, so the main embedding keeps its
    // previous value; duration and updateCount are not reduced either.
    recalculateMainEmbedding();
    return removed;
}

void Speaker::recalculateMainEmbedding() {
    std::vector<std::vector<float>> embeddings;
    embeddings.reserve(rawEmbeddings.size());
    for (const RawEmbedding& entry : rawEmbeddings) embeddings.push_back(entry.embedding);
    std::optional<std::vector<float>> mean = SpeakerUtilities::averageEmbeddings(embeddings);
    // Without a mean both the embedding and updatedAt stay as they were, so callers that must
    // record a change set the date themselves.
    if (!mean) return;
    currentEmbedding = std::move(*mean);
    updatedAt = now();
}

void Speaker::updateMainEmbedding(float segmentDuration, const std::vector<float>& embedding,
                                  const platform::UUID& segmentId, float alpha) {
    // Tested before normalising, because scaling to unit length would lift a faint embedding over
    // the floor. Returning here leaves history, duration and count alone.
    if (!audible(embedding)) return;
    const std::vector<float> normalised = VDSPOperations::l2Normalize(embedding);
    // This also recalculates currentEmbedding, so the blend below normally starts from the history
    // mean, which already includes this segment, not from the embedding held on entry.
    addRawEmbedding(RawEmbedding(segmentId, normalised, now()));
    // The lengths can differ if the history begins with an entry of another size; the blend is
    // then skipped, but the duration, date and count still advance.
    if (currentEmbedding.size() == normalised.size()) {
        std::vector<float> blend(normalised.size());
        for (std::size_t i = 0; i < blend.size(); ++i) {
            // With alpha 0.9, a held component of 0.5 and a new one of 1.0 give 0.45 + 0.1 = 0.55.
            // A weighted mean of two different unit vectors is shorter than 1, hence the
            // normalising afterwards.
            blend[i] = alpha * currentEmbedding[i] + (1 - alpha) * normalised[i];
        }
        currentEmbedding = VDSPOperations::l2Normalize(blend);
    }
    duration += segmentDuration;
    updatedAt = now();
    updateCount = platform::saturatingAdd<std::int64_t>(updateCount, 1);
}

void Speaker::mergeWith(const Speaker& other, const std::optional<std::string>& keepName) {
    // Both histories and durations are handed over together and the results assigned afterwards,
    // so the merge sees the values from before the call. The id, createdAt and isPermanent of this
    // speaker are kept.
    SpeakerUtilities::HistoryMerge merged =
        SpeakerUtilities::mergeSpeakers(rawEmbeddings, duration, other.rawEmbeddings, other.duration, maxRawEmbeddings);
    rawEmbeddings = std::move(merged.mergedRaw);
    duration = merged.mergedDuration;
    if (keepName) name = *keepName;
    recalculateMainEmbedding();
    updatedAt = now();
    updateCount = platform::saturatingAdd(updateCount, other.updateCount);
}

SendableSpeaker Speaker::toSendable() const { return SendableSpeaker(*this); }

SendableSpeaker::SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                                 SpeakerDate createdAt, SpeakerDate updatedAt)
    : id(id),
      name(std::move(name)),
      duration(duration),
      mainEmbedding(std::move(mainEmbedding)),
      createdAt(createdAt),
      updatedAt(updatedAt) {}

namespace {

std::int64_t snapshotId(const std::string& id) {
    if (const std::optional<std::int64_t> number = numericSpeakerId(id)) return *number;
    // std::hash promises equal results only within one run of the program, so a hashed id must not
    // be saved or compared across runs. It may also coincide with the number of another speaker.
    const auto hashed = static_cast<std::int64_t>(std::hash<std::string>{}(id));
    // The most negative value has no absolute value of its own.
    if (hashed == std::numeric_limits<std::int64_t>::min()) return std::numeric_limits<std::int64_t>::max();
    return hashed < 0 ? -hashed : hashed;
}

}  // namespace

SendableSpeaker::SendableSpeaker(const Speaker& speaker)
    : SendableSpeaker(snapshotId(speaker.id), speaker.name, speaker.duration, speaker.currentEmbedding,
                      speaker.createdAt, speaker.updatedAt) {}

std::string SendableSpeaker::label() const { return name.empty() ? "Speaker #" + std::to_string(id) : name; }

// MARK: JSON

void to_json(json::Json& out, const RawEmbedding& value) {
    out = json::Json::object();
    out["segmentId"] = value.segmentId.uuidString();
    out["embedding"] = json::floatArray(value.embedding);
    out["timestamp"] = dates::timeIntervalSinceReferenceDate(value.timestamp);
}

namespace {

platform::UUID requireUUID(const json::Json& in, std::string_view key) {
    const std::string text = json::requireString(in, key);
    const std::optional<platform::UUID> uuid = platform::UUID::parse(text);
    if (!uuid) {
        throw json::JsonError(json::JsonError::Kind::dataCorrupted,
                              "dataCorrupted at '" + std::string(key) + "': invalid UUID string " + text);
    }
    return *uuid;
}

SpeakerDate requireDate(const json::Json& in, std::string_view key) {
    return dates::fromTimeIntervalSinceReferenceDate(json::requireDouble(in, key));
}

}  // namespace

void from_json(const json::Json& in, RawEmbedding& value) {
    json::requireObject(in, "RawEmbedding");
    // Uses stored() because normalising again could alter the last digits of a value, and a save
    // and load would no longer give back the same numbers.
    value = RawEmbedding::stored(requireUUID(in, "segmentId"),
                                 json::asFloatArray(json::requireArray(in, "embedding"), "embedding"),
                                 requireDate(in, "timestamp"));
}

void to_json(json::Json& out, const Speaker& value) {
    out = json::Json::object();
    out["id"] = value.id;
    out["name"] = value.name;
    out["currentEmbedding"] = json::floatArray(value.currentEmbedding);
    out["duration"] = json::floatValue(value.duration);
    out["createdAt"] = dates::timeIntervalSinceReferenceDate(value.createdAt);
    out["updatedAt"] = dates::timeIntervalSinceReferenceDate(value.updatedAt);
    out["updateCount"] = value.updateCount;
    out["rawEmbeddings"] = json::Json::array();
    for (const RawEmbedding& entry : value.rawEmbeddings) out["rawEmbeddings"].push_back(json::Json(entry));
    out["isPermanent"] = value.isPermanent;
}

// Fields are filled in one by one, so an exception from a missing or mistyped key leaves value
// partly changed; fromJSON does not expose that, as it returns only a complete speaker.
void from_json(const json::Json& in, Speaker& value) {
    json::requireObject(in, "Speaker");
    value.id = json::requireString(in, "id");
    value.name = json::requireString(in, "name");
    value.currentEmbedding = json::asFloatArray(json::requireArray(in, "currentEmbedding"), "currentEmbedding");
    value.duration = json::requireFloat(in, "duration");
    value.createdAt = requireDate(in, "createdAt");
    value.updatedAt = requireDate(in, "updatedAt");
    value.updateCount = json::requireInt(in, "updateCount");
    const json::Json& entries = json::requireArray(in, "rawEmbeddings");
    // Entries are appended below, so any history that value already held would otherwise remain in
    // front.
    value.rawEmbeddings.clear();
    for (const json::Json& entry : entries) value.rawEmbeddings.push_back(entry.get<RawEmbedding>());
    value.isPermanent = json::requireBool(in, "isPermanent");
}

std::string RawEmbedding::toJSON() const { return json::dump(json::Json(*this)); }
RawEmbedding RawEmbedding::fromJSON(std::string_view text) { return json::parse(text).get<RawEmbedding>(); }
std::string Speaker::toJSON() const { return json::dump(json::Json(*this)); }
Speaker Speaker::fromJSON(std::string_view text) { return json::parse(text).get<Speaker>(); }

}  // namespace ostrelline
