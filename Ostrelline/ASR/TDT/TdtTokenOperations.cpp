// Decoded TDT tokens into text, timings and confidence, and the clean-up of token streams.
#include "Ostrelline/ASR/TDT/TdtTokenOperations.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "Ostrelline/ASR/TDT/SequenceMatcher.hpp"
#include "Ostrelline/Foundation/ASRConstants.hpp"
#include "platform/foundation/Numbers.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline::TdtTokenOperations {

namespace {

// Turns decoded token ids into text, per-token times and one confidence value, and strips tokens
// that repeat the end of the previous stream. The functions keep no state between calls, but the
// emission delay is read from the process environment. Frame indexes are shifted back by that
// delay and then scaled to seconds. Duplicate removal first drops a repeated punctuation token,
// then looks for an overlap at the boundary, then for a looser match near it, with the later steps
// working on the already shortened list.
constexpr double kSecondsPerFrame = 0.08;

/// max(timestamp - delay, 0) without overflow.
long long shiftedFrame(long long timestamp, long long delay) {
    // The delay can be any 64-bit value, so the subtraction runs in 128 bits; a hugely negative
    // delay would overflow long long. A timestamp of 5 with a delay of 7 gives 0, not -2.
    const __int128 difference = static_cast<__int128>(timestamp) - delay;
    if (difference <= 0) return 0;
    if (difference > std::numeric_limits<long long>::max()) return std::numeric_limits<long long>::max();
    return static_cast<long long>(difference);
}

struct TimedToken {
    int id;
    int timestamp;  // -1: unknown
};

// Frames are used only when both lists have the same length. Otherwise every token gets -1, and
// duplicate matching goes by id alone.
std::vector<TimedToken> timed(const std::vector<int>& ids, const std::optional<std::vector<int>>& timestamps) {
    std::vector<TimedToken> result;
    result.reserve(ids.size());
    const bool useTimestamps = timestamps && timestamps->size() == ids.size();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        result.push_back({ids[i], useTimestamps ? (*timestamps)[i] : -1});
    }
    return result;
}

}  // namespace

// Ids missing from the vocabulary are skipped. Pieces "▁he", "llo" and "▁you" join to
// "▁hello▁you", and the space left by the first mark is trimmed, giving "hello you".
std::string convertTokensToText(const std::vector<int>& ids, const TokenVocabulary& vocabulary) {
    if (ids.empty()) return "";
    std::string joined;
    for (int id : ids) {
        auto piece = vocabulary.find(id);
        if (piece != vocabulary.end()) joined += piece->second;
    }
    return platform::text::trimmingSpacesAndTabs(
        platform::text::replacingOccurrences(joined, kWordBoundaryMark, " "));
}

long long emissionDelayFrames() {
    const char* value = std::getenv("TDT_EMISSION_DELAY_FRAMES");
    if (value == nullptr) return 1;
    // A negative value is accepted and moves timings later: with -2, timestamp 10 becomes frame
    // 12.
    return platform::numbers::parseInt(value).value_or(1);
}

std::vector<TokenTiming> createTokenTimings(const std::vector<int>& ids, const std::vector<int>& timestamps,
                                            const std::vector<float>& confidences,
                                            const std::vector<int>& tokenDurations,
                                            const TokenVocabulary& vocabulary) {
    if (ids.empty() || timestamps.size() != ids.size() || confidences.size() != ids.size()) return {};
    const bool hasDurations = !tokenDurations.empty();
    // A shorter duration list cuts the result: 5 ids with 3 durations give 3 timings.
    const std::size_t n =
        hasDurations ? std::min(ids.size(), tokenDurations.size()) : ids.size();

    struct Entry {
        int id;
        int timestamp;
        float confidence;
        int duration;
    };
    std::vector<Entry> entries;
    entries.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        entries.push_back({ids[i], timestamps[i], confidences[i], hasDurations ? tokenDurations[i] : 0});
    }
    // Whole entries are sorted so that each id keeps its confidence and duration, and so that the
    // following entry is the next one in time, which the end times below use.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.timestamp < b.timestamp; });

    const long long delay = emissionDelayFrames();
    std::vector<TokenTiming> timings;
    timings.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& e = entries[i];
        const double start = static_cast<double>(shiftedFrame(e.timestamp, delay)) * kSecondsPerFrame;
        double end;
        if (hasDurations && e.duration > 0) {
            end = start + std::max(static_cast<double>(e.duration) * kSecondsPerFrame, kSecondsPerFrame);
        } else if (i + 1 < entries.size()) {
            // Without a duration, a token lasts until the next one starts, but for at least one
            // frame. With a delay of 1, timestamps 10 and 12 give 0.72 to 0.88 s for the first
            // token; if both are 10, it gets 0.72 to 0.80 s and overlaps the second.
            const double nextStart =
                static_cast<double>(shiftedFrame(entries[i + 1].timestamp, delay)) * kSecondsPerFrame;
            end = std::max(nextStart, start + kSecondsPerFrame);
        } else {
            end = start + kSecondsPerFrame;
        }
        end = std::max(end, start + 0.001);

        auto piece = vocabulary.find(e.id);
        // Unlike convertTokensToText, an unknown id is not dropped but gets a placeholder text, so
        // its time and confidence stay in the list.
        const std::string raw = piece != vocabulary.end() ? piece->second : "token_" + std::to_string(e.id);
        TokenTiming timing;
        timing.token = platform::text::replacingOccurrences(raw, kWordBoundaryMark, " ");
        timing.tokenId = e.id;
        timing.startTime = start;
        timing.endTime = end;
        timing.confidence = e.confidence;
        timings.push_back(std::move(timing));
    }
    return timings;
}

float calculateConfidence(int tokenCount, bool isEmpty, const std::vector<float>& tokenConfidences,
                          const AppLogger& logger) {
    if (isEmpty) return 0.1f;
    // Past this check tokenCount is above zero, so the mean below never divides by zero.
    if (tokenConfidences.empty() || static_cast<int>(tokenConfidences.size()) != tokenCount) {
        logger.warning("Expected token confidences but got none - this should not happen");
        return 0.5f;
    }
    float sum = 0.0f;
    for (float c : tokenConfidences) sum += c;
    const float mean = sum / static_cast<float>(tokenCount);
    const float capped = std::min(mean, 1.0f);
    return capped < 0.1f ? 0.1f : capped;
}

DedupResult removeDuplicateTokenSequence(const std::vector<int>& previous, const std::vector<int>& current,
                                         int maxOverlap, const std::optional<std::vector<int>>& previousTimestamps,
                                         const std::optional<std::vector<int>>& currentTimestamps,
                                         int frameTolerance, int boundarySearchFrames, const AppLogger& logger) {
    std::vector<int> ids = current;
    std::optional<std::vector<int>> idTimestamps = currentTimestamps;
    int removed = 0;
    const auto& punctuation = ASRConstants::punctuationTokens;
    if (!previous.empty() && !ids.empty() && previous.back() == ids.front() &&
        std::find(punctuation.begin(), punctuation.end(), ids.front()) != punctuation.end()) {
        ids.erase(ids.begin());
        // The timestamps must shrink with the ids, since unequal lengths would make timed()
        // discard them all.
        if (idTimestamps && !idTimestamps->empty()) idTimestamps->erase(idTimestamps->begin());
        removed = 1;
    }

    const auto left = timed(previous, previousTimestamps);
    const auto right = timed(ids, idTimestamps);
    // Equal ids match when their frames are at most frameTolerance apart, or when either frame is
    // unknown. With a tolerance of 2, frames 10 and 12 match but 10 and 13 do not.
    auto matcher = [frameTolerance](const TimedToken& a, const TimedToken& b) {
        if (a.id != b.id) return false;
        if (a.timestamp < 0 || b.timestamp < 0) return true;
        return std::llabs(static_cast<long long>(a.timestamp) - b.timestamp) <= frameTolerance;
    };

    if (auto match = SequenceMatcher::findSuffixPrefixMatch(left, right, maxOverlap, matcher)) {
        logger.debug("Found exact suffix-prefix overlap of length " + std::to_string(match->length));
        return {std::vector<int>(ids.begin() + match->length, ids.end()), match->length + removed};
    }
    const int maxSearchLength = std::min(static_cast<int>(previous.size()), 15);
    if (auto match = SequenceMatcher::findBoundedSubstringMatch(left, right, maxSearchLength,
                                                                std::max(0, boundarySearchFrames), matcher)) {
        // Tokens ahead of the match are dropped too: a match of length 3 at index 2 drops 5, and
        // the reported count is 6 if a punctuation token was already removed.
        const int drop = match->rightStartIndex + match->length;
        logger.debug("Found duplicate sequence length=" + std::to_string(match->length) +
                     " at currStart=" + std::to_string(match->rightStartIndex) +
                     " (boundarySearch=" + std::to_string(boundarySearchFrames) + ")");
        return {std::vector<int>(ids.begin() + drop, ids.end()), drop + removed};
    }
    return {std::move(ids), removed};
}

}  // namespace ostrelline::TdtTokenOperations
