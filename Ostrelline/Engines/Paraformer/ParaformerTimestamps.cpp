// Paraformer token times: fine integrate-and-fire positions pulled onto loud stretches of the audio.
#include "Ostrelline/Engines/Paraformer/ParaformerTimestamps.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <utility>

#include "Ostrelline/Engines/LogitsArgmax.hpp"
#include "Ostrelline/Engines/Paraformer/ParaformerConfig.hpp"

namespace ostrelline {

namespace {

// Turns decoder logits, CIF weights and samples into timed text. The arg-max gives the kept
// pieces, and a second integration of the weights gives one rough start per piece. Each piece in
// turn is then moved to a loud run of the smoothed energy envelope, searched from the end of the
// piece before it, so the placing loop must go in order. Joining continued pieces comes last,
// because it needs the final start and end of every part. The functions share no state.
constexpr std::string_view kWordMark = "\u2581";
constexpr std::string_view kContinued = "@@";
// Seconds per fine position. Each encoder weight is repeated three times, so encoder frame k
// begins at 0.06 x k seconds.
constexpr double kFireSeconds = 0.02;
constexpr double kHop = 0.01;

struct Placed {
    std::string piece;
    double start;
    double end;
};

std::string withoutWordMark(std::string piece) {
    if (piece.starts_with(kWordMark)) piece.erase(0, kWordMark.size());
    return piece;
}

/// Rule of the loud runs: the run of at least three frames above the
/// threshold between `first` and `last` nearest to `target` (twice a centre
/// frame), the earlier on a tie.
std::optional<std::pair<std::size_t, std::size_t>> nearestLoudRun(const std::vector<float>& env, std::size_t first,
                                                                  std::size_t last, float threshold,
                                                                  std::int64_t target) {
    std::optional<std::pair<std::size_t, std::size_t>> best;
    std::int64_t bestDistance = 0;
    std::size_t t = first;
    while (t <= last) {
        // Written as a negated comparison so that a NaN frame counts as quiet and ends a run.
        if (!(env[t] > threshold)) {
            ++t;
            continue;
        }
        const std::size_t runStart = t;
        while (t + 1 <= last && env[t + 1] > threshold) ++t;
        const std::size_t runEnd = t;
        // Shorter bursts are passed over, so a click of one or two 10 ms frames cannot attract a
        // token.
        if (runEnd - runStart + 1 >= 3) {
            // First plus last frame is twice the centre, which keeps half frames in whole numbers:
            // a run 10 to 13 gives 23, and against a target of 24 (frame 12) the distance is 1.
            const std::int64_t distance =
                std::llabs(static_cast<std::int64_t>(runStart + runEnd) - target);
            if (!best || distance < bestDistance) {
                best = std::make_pair(runStart, runEnd);
                bestDistance = distance;
            }
        }
        ++t;
    }
    return best;
}

}  // namespace

std::vector<int> ParaformerTimestamps::cifWoHiddenFireIndices(const std::vector<float>& alphas, float threshold) {
    std::vector<int> fires;
    float sum = 0.0f;
    for (std::size_t i = 0; i < alphas.size(); ++i) {
        sum += alphas[i];
        if (sum >= threshold) {
            fires.push_back(static_cast<int>(i));
            // Taking off 1 rather than resetting carries the excess on. Weights of 0.4 with
            // threshold 0.9999 fire at index 2 (sum 1.2, 0.2 left) and again at index 4. A single
            // weight of 2.5 fires at once and leaves 1.5, which fires at the next index.
            sum -= 1.0f;
        }
    }
    return fires;
}

std::vector<float> ParaformerTimestamps::energyEnvelope(std::span<const float> audio, double sampleRate,
                                                        double hopSec) {
    const double raw = sampleRate * hopSec;
    // The range is tested before the cast because converting an oversized double is undefined; NaN
    // fails the test too and gives a hop of 1. At 16 kHz and 0.01 s the hop is 160 samples.
    const std::size_t hop = raw >= 1.0 && raw < 1e15 ? static_cast<std::size_t>(raw) : 1;
    if (hop >= audio.size()) return {};
    std::vector<float> envelope;
    envelope.reserve(audio.size() / hop);
    // A tail shorter than a block is dropped: 400 samples at hop 160 give two values and leave 80
    // samples out.
    for (std::size_t start = 0; start + hop <= audio.size(); start += hop) {
        float squares = 0.0f;
        for (std::size_t i = start; i < start + hop; ++i) squares += audio[i] * audio[i];
        envelope.push_back(std::sqrt(squares / static_cast<float>(hop)));
    }
    return envelope;
}

std::vector<float> ParaformerTimestamps::smooth(const std::vector<float>& values, int window) {
    // This also returns an empty list early, which `values.size() - 1` below relies on.
    if (window < 2 || values.size() <= static_cast<std::size_t>(window)) return values;
    const std::size_t half = static_cast<std::size_t>(window / 2);
    std::vector<float> out(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        // Compared before subtracting, since the unsigned index would wrap below zero. With window
        // 3 the first value is the mean of two values, not three.
        const std::size_t from = i >= half ? i - half : 0;
        const std::size_t to = std::min(values.size() - 1, i + half);
        float sum = 0.0f;
        for (std::size_t j = from; j <= to; ++j) sum += values[j];
        out[i] = sum / static_cast<float>(to - from + 1);
    }
    return out;
}

float ParaformerTimestamps::percentile(std::vector<float> values, float q) {
    if (values.empty()) return 0.0f;
    std::sort(values.begin(), values.end());
    // Four values at q 0.5 give position 1.5 and so index 1, the lower of the middle two; nothing
    // is interpolated.
    const float position = static_cast<float>(values.size() - 1) * q;
    const float last = static_cast<float>(values.size() - 1);
    // Truncated toward zero and clamped; NaN counts as 0.
    const std::size_t index = position > 0.0f ? static_cast<std::size_t>(std::min(position, last)) : 0;
    // Clamped again in whole numbers, because a large count can round up when held as a float.
    return values[std::min(index, values.size() - 1)];
}

std::vector<TimestampedSegment> ParaformerTimestamps::decodeWithTimestamps(
    const coreml::MLMultiArray& logits, std::int64_t tokenCount, const std::vector<float>& alphas,
    std::span<const float> audio, const std::unordered_map<int, std::string>& vocabulary) {
    // Tokens.
    std::vector<std::string> tokens;
    for (const int id : LogitsArgmax::argmaxPerFrame(logits, tokenCount)) {
        // Dropped ids leave no gap: the kept pieces are paired by index with the fires further
        // down.
        if (id <= ParaformerConfig::eosId) continue;
        const auto it = vocabulary.find(id);
        if (it != vocabulary.end() && !it->second.empty()) tokens.push_back(it->second);
    }
    if (tokens.empty()) return {};

    // Fine fire positions: every weight three times, then the tail.
    std::vector<float> fine;
    fine.reserve(alphas.size() * 3 + 1);
    for (const float a : alphas) fine.insert(fine.end(), 3, a);
    fine.push_back(0.45f);
    // Just under 1, so that rounding in the float sum does not delay or lose a fire due at exactly
    // 1.
    constexpr float fireThreshold = 0.9999f;
    std::vector<int> fires = cifWoHiddenFireIndices(fine, fireThreshold);
    // One fire more than there are tokens is wanted. Otherwise the weights are scaled so that they
    // sum to that count: for 2 tokens and a total of 6.45 the scale is 3 / 6.45, about 0.465. The
    // floor on the total keeps the divisor positive.
    if (fires.size() != tokens.size() + 1) {
        float total = 0.0f;
        for (const float w : fine) total += w;
        const float scale = static_cast<float>(tokens.size() + 1) / (total <= 1e-6f ? 1e-6f : total);
        for (float& w : fine) w *= scale;
        fires = cifWoHiddenFireIndices(fine, fireThreshold);
    }
    if (fires.size() < 2) return {};
    std::vector<double> fireTimes;
    for (const int f : fires) fireTimes.push_back(static_cast<double>(f) * kFireSeconds);

    // Energy envelope and its loudness threshold.
    const double duration = static_cast<double>(audio.size()) / ParaformerConfig::sampleRate;
    const std::vector<float> env = smooth(energyEnvelope(audio, ParaformerConfig::sampleRate, kHop), 3);
    // The quiet tenth of the frames stands for the background: a level of 0.002 gives a threshold
    // of 0.005. The 1e-4 floor keeps digital silence from counting as loud.
    const float threshold = env.empty() ? 1e-4f : std::max(percentile(env, 0.1f) * 2.5f, 1e-4f);

    // Spans.
    const std::size_t n = std::min(fires.size() - 1, tokens.size());
    std::vector<float> gaps;
    for (std::size_t i = 1; i < n; ++i) gaps.push_back(static_cast<float>(fireTimes[i] - fireTimes[i - 1]));
    // Twice the median gap limits the last token, which has no successor to end it. A lone token
    // has no gaps and gets 0.6 s.
    const double cap = gaps.empty() ? static_cast<double>(0.6f) : 2.0 * static_cast<double>(percentile(gaps, 0.5f));

    std::vector<Placed> placed;
    double previousEnd = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        const double start = fireTimes[i];
        double span;
        if (i + 1 < n) {
            span = fireTimes[i + 1] - start;
        } else {
            const double rest = duration - start;
            // Gaps of 0.12, 0.18 and 0.24 give a cap of 0.36, which is raised to 0.4 and then cut
            // to the audio left.
            span = cap <= 0.4 ? std::min(0.4, rest) : std::min(cap, rest);
        }
        // The search reaches past the expected end: a start of 1.0 with a span of 0.2 looks up to
        // 1.45 s.
        const double limit = std::min(span * 1.5 + start + 0.15, duration);
        std::optional<std::pair<std::size_t, std::size_t>> run;
        if (!env.empty() && previousEnd < limit) {
            const double firstFrame = std::max(0.0, std::trunc(previousEnd / kHop));
            // This check also guarantees that the lower bound of the clamp below does not exceed
            // the upper one, which `std::clamp` requires.
            if (firstFrame < static_cast<double>(env.size())) {
                const std::size_t first = static_cast<std::size_t>(firstFrame);
                const double lastFrame = std::clamp(std::trunc(limit / kHop), firstFrame,
                                                    static_cast<double>(env.size() - 1));
                const std::size_t last = static_cast<std::size_t>(lastFrame);
                // Doubled to match the run's first plus last frame: a start of 0.5 s is frame 50
                // and target 100.
                const std::int64_t target = 2 * static_cast<std::int64_t>(std::trunc(start / kHop));
                run = nearestLoudRun(env, first, last, threshold, target);
            }
        }
        double segmentStart;
        double segmentEnd;
        if (run) {
            segmentStart = static_cast<double>(run->first) * kHop;
            segmentEnd = static_cast<double>(run->second) * kHop;
        } else {
            // Without a loud run the token follows straight on from the one before, and its fire
            // time sets only the length. After an end of 1.2 s, a span of 0.06 gives 1.2 to 1.3.
            segmentStart = previousEnd;
            segmentEnd = std::min(previousEnd + (span <= 0.1 ? 0.1 : span), duration);
        }
        placed.push_back(Placed{tokens[i], segmentStart, segmentEnd});
        previousEnd = segmentEnd;
    }

    // Pieces ending in "@@" take the next piece.
    std::vector<TimestampedSegment> segments;
    for (std::size_t i = 0; i < placed.size(); ++i) {
        std::string text = placed[i].piece;
        const double start = placed[i].start;
        double end = placed[i].end;
        // "a@@", "b@@", "c" become "abc" with the start of the first and the end of the last. A
        // marker on the final piece is simply removed.
        while (text.ends_with(kContinued)) {
            text.erase(text.size() - kContinued.size());
            if (i + 1 >= placed.size()) break;
            ++i;
            text += withoutWordMark(placed[i].piece);
            end = placed[i].end;
        }
        text = withoutWordMark(std::move(text));
        if (text.empty()) continue;
        segments.push_back(TimestampedSegment{std::isnan(start) || start < 0 ? 0.0 : start, end, std::move(text)});
    }
    return segments;
}

}  // namespace ostrelline
