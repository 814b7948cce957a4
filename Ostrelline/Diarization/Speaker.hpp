#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/foundation/Dates.hpp"
#include "platform/foundation/Uuid.hpp"

namespace ostrelline {

using SpeakerDate = platform::dates::Date;

/// The value of a speaker identifier that is, taken whole, a decimal integer
/// (an optional "+" or "-" and digits) within 64 bits; none otherwise.
std::optional<std::int64_t> numericSpeakerId(std::string_view id);

/// One entry of a speaker's embedding history.
struct RawEmbedding {
    platform::UUID segmentId = platform::UUID::random();
    std::vector<float> embedding;
    SpeakerDate timestamp = std::chrono::system_clock::now();

    RawEmbedding() = default;

    /// Stores the embedding L2-normalised.
    RawEmbedding(platform::UUID segmentId, const std::vector<float>& embedding,
                 SpeakerDate timestamp = std::chrono::system_clock::now());
    /// The values exactly as given (as decoded).
    static RawEmbedding stored(platform::UUID segmentId, std::vector<float> embedding, SpeakerDate timestamp);

    /// A JSON object with the keys "segmentId", "embedding", "timestamp"
    /// (dates as seconds since 2001-01-01). A non-finite value is a
    /// `platform::json::JsonError`.
    std::string toJSON() const;
    /// Every key is required with its type; values are stored as written.
    static RawEmbedding fromJSON(std::string_view text);
};

struct SendableSpeaker;

/// One entry of the speaker database. Equality and hash cover `id` alone.
struct Speaker {
    /// The history holds at most this many entries after any operation below.
    static constexpr std::size_t maxRawEmbeddings = 50;
    /// An embedding whose sum of squares is not above this is ignored.
    static constexpr float energyFloor = 0.01f;

    std::string id;
    std::string name;
    /// Unit length whenever an operation below has written it.
    std::vector<float> currentEmbedding;
    /// Seconds of speech attributed to the speaker.
    float duration = 0;
    SpeakerDate createdAt;
    SpeakerDate updatedAt;
    std::int64_t updateCount = 1;
    std::vector<RawEmbedding> rawEmbeddings;
    bool isPermanent = false;

    /// No id: a new random UUID's text; no name: the id; the embedding is
    /// L2-normalised; missing dates are both the same now.
    explicit Speaker(std::optional<std::string> id = std::nullopt, std::optional<std::string> name = std::nullopt,
                     const std::vector<float>& currentEmbedding = {}, float duration = 0,
                     std::optional<SpeakerDate> createdAt = std::nullopt,
                     std::optional<SpeakerDate> updatedAt = std::nullopt, bool isPermanent = false);

    /// Appends one entry (dropping the oldest at 50) and recalculates the
    /// main embedding; a quiet embedding changes nothing.
    void addRawEmbedding(RawEmbedding entry);
    /// Removes the first entry of that segment and recalculates; none when
    /// no entry carries it (nothing changes).
    std::optional<RawEmbedding> removeRawEmbedding(const platform::UUID& segmentId);
    /// The normalised mean of the entries as long as the first one; nothing
    /// changes for an empty history or an empty first entry.
    void recalculateMainEmbedding();
    /// Folds one segment in: history entry, blend with weight `alpha` for the
    /// old embedding, duration, dates and count. A quiet embedding changes nothing.
    void updateMainEmbedding(float duration, const std::vector<float>& embedding, const platform::UUID& segmentId,
                             float alpha);
    /// Absorbs `other` (unchanged): histories (the 50 newest, newest first,
    /// when both hold more), durations, counts; `keepName` replaces the name.
    void mergeWith(const Speaker& other, const std::optional<std::string>& keepName = std::nullopt);
    SendableSpeaker toSendable() const;

    /// A JSON object with the keys in field order (dates as seconds since
    /// 2001-01-01, UUIDs as text). A non-finite value is a `platform::json::JsonError`.
    std::string toJSON() const;
    /// Every key is required with its type; values are stored as written.
    static Speaker fromJSON(std::string_view text);

    bool operator==(const Speaker& other) const { return id == other.id; }
};

/// A compact snapshot of a speaker for user interfaces. Equality covers `id`
/// and `name`, the hash `id` alone.
struct SendableSpeaker {
    std::int64_t id = 0;
    std::string name;
    float duration = 0;
    std::vector<float> mainEmbedding;
    SpeakerDate createdAt;
    SpeakerDate updatedAt;

    SendableSpeaker(std::int64_t id, std::string name, float duration, std::vector<float> mainEmbedding,
                    SpeakerDate createdAt, SpeakerDate updatedAt);
    /// A numeric identifier gives its value, any other a non-negative hash of the text.
    explicit SendableSpeaker(const Speaker& speaker);

    /// `name`, or "Speaker #<id>" when it is empty.
    std::string label() const;
    bool operator==(const SendableSpeaker& other) const { return id == other.id && name == other.name; }
};

/// What the database does with a known speaker whose identifier is present.
enum class SpeakerInitializationMode { reset, merge, overwrite, skip };

}  // namespace ostrelline

template <>
struct std::hash<ostrelline::Speaker> {
    std::size_t operator()(const ostrelline::Speaker& speaker) const noexcept {
        return std::hash<std::string>{}(speaker.id);
    }
};

template <>
struct std::hash<ostrelline::SendableSpeaker> {
    std::size_t operator()(const ostrelline::SendableSpeaker& speaker) const noexcept {
        return std::hash<std::int64_t>{}(speaker.id);
    }
};
