// The tokens and audio a streaming engine holds back for custom-vocabulary rescoring.
#include "Ostrelline/ASR/Unified/VocabularySegmentBuffer.hpp"

#include <algorithm>
#include <utility>

namespace ostrelline {

namespace {

// Gathers decoded tokens and their audio, hands runs of completed words to a caller-supplied
// rescoring function and adds the outcome to a fixed transcript. Tokens and audio arrive
// separately but share one global clock: the first held sample has the global index
// vocabAudioGlobalStart_, which has to move whenever samples leave the front. maybeRescoreSegment
// drives the rest: it picks a cut, shifts the timings to the start of the held audio, rescores,
// and then drops what is finished. A token's text is either in the fixed transcript or among the
// held tokens, so text() can simply join the two.
bool startsWithSpace(const std::string& text) { return !text.empty() && text.front() == ' '; }

std::string concatenatedTokens(std::span<const TokenTiming> timings) {
    std::string text;
    for (const auto& timing : timings) text += timing.token;
    return text;
}

}  // namespace

VocabularySegmentBuffer::VocabularySegmentBuffer(int sampleRate, int windowSamples)
    : sampleRate_(sampleRate), windowSamples_(windowSamples) {}

std::optional<std::size_t> VocabularySegmentBuffer::vocabSegmentCut(const std::vector<TokenTiming>& timings,
                                                                    bool force) {
    if (timings.empty()) return std::nullopt;
    if (force) return timings.size();
    // Walks backwards and stops before index 0, where a cut would give an empty segment. For the
    // tokens " he", "llo", " wor" the result is 2, so " wor" stays held.
    for (std::size_t i = timings.size(); i-- > 1;) {
        if (startsWithSpace(timings[i].token)) return i;
    }
    return std::nullopt;
}

std::vector<TokenTiming> VocabularySegmentBuffer::segmentLocalTimings(const std::vector<TokenTiming>& timings,
                                                                      double segmentStartSeconds) {
    std::vector<TokenTiming> local;
    local.reserve(timings.size());
    for (const auto& timing : timings) {
        // A token that began before the held audio is left out, so the result gets shorter than
        // the input; maybeRescoreSegment compares the sizes to notice this.
        if (timing.startTime < segmentStartSeconds) continue;
        TokenTiming shifted = timing;
        shifted.startTime = timing.startTime - segmentStartSeconds;
        shifted.endTime = std::max(timing.endTime - segmentStartSeconds, 0.0);
        local.push_back(std::move(shifted));
    }
    return local;
}

// Held timings stay as they are. Those that start before globalSample have lost their audio, and a
// segment containing one is later fixed without rescoring.
void VocabularySegmentBuffer::restartAudioAt(std::int64_t globalSample) {
    vocabAudio_.clear();
    vocabAudioGlobalStart_ = globalSample;
}

void VocabularySegmentBuffer::appendAudio(std::span<const float> samples) {
    vocabAudio_.insert(vocabAudio_.end(), samples.begin(), samples.end());
}

void VocabularySegmentBuffer::appendTiming(TokenTiming timing) {
    // A held token from 1.0 to 1.6 followed by one starting at 1.4 now ends at 1.4. If the new one
    // started at 0.8, the held token would end at 1.0, with zero length instead of a negative one.
    if (!vocabTimings_.empty() && vocabTimings_.back().endTime > timing.startTime) {
        auto& last = vocabTimings_.back();
        last.endTime = std::max(timing.startTime, last.startTime);
    }
    vocabTimings_.push_back(std::move(timing));
}

void VocabularySegmentBuffer::appendFixedText(const std::string& text) { rescoredTranscript_ += text; }

void VocabularySegmentBuffer::dropVocabAudio(std::int64_t count) {
    // maybeRescoreSegment passes the held count minus the window without checking its sign, so a
    // negative count is normal and means there is no excess.
    if (count <= 0) return;
    // Never more than is held; the global start moves by what was removed.
    const auto dropped = std::min<std::int64_t>(count, static_cast<std::int64_t>(vocabAudio_.size()));
    vocabAudio_.erase(vocabAudio_.begin(), vocabAudio_.begin() + dropped);
    vocabAudioGlobalStart_ += dropped;
}

bool VocabularySegmentBuffer::maybeRescoreSegment(bool force, const Rescore& rescore) {
    const auto held = static_cast<std::int64_t>(vocabAudio_.size());
    if (vocabTimings_.empty()) {
        dropVocabAudio(held - windowSamples_);
        return false;
    }
    // At a sample rate of 16000, an unforced cut is tried from 240000 samples on, and the audio
    // counts as overlong from 480000.
    const bool overlong = held >= static_cast<std::int64_t>(sampleRate_ * maxSegmentSeconds);
    if (!force && held < static_cast<std::int64_t>(sampleRate_ * vocabSegmentSeconds)) return false;

    auto cut = vocabSegmentCut(vocabTimings_, force);
    if (!cut && overlong) cut = vocabSegmentCut(vocabTimings_, true);
    if (!cut) return false;
    const std::size_t n = *cut;

    const auto segmentEnd = vocabTimings_.begin() + static_cast<std::ptrdiff_t>(n);
    const std::vector<TokenTiming> segment(vocabTimings_.begin(), segmentEnd);
    const std::string segmentText = concatenatedTokens(segment);
    const auto local = segmentLocalTimings(segment, static_cast<double>(vocabAudioGlobalStart_) / sampleRate_);

    std::string newText = segmentText;
    // Rescoring needs the start of each token of the segment to lie inside the held audio.
    // Otherwise, or when the callback is empty or returns nothing, the decoded text is used
    // unchanged.
    if (local.size() == n && rescore) {
        if (auto rescored = rescore(segmentText, local, vocabAudio_)) {
            // The segment's word boundary survives rescoring, without doubling it.
            newText = startsWithSpace(segmentText) && !startsWithSpace(*rescored) ? " " + *rescored
                                                                                   : std::move(*rescored);
        }
    }

    // The buffers change only from here on, so an exception from the callback leaves tokens, audio
    // and transcript as they were.
    rescoredTranscript_ += newText;
    vocabTimings_.erase(vocabTimings_.begin(), segmentEnd);

    if (vocabTimings_.empty()) {
        // Unlike clearing the vector, this also moves the global start to the end of the old
        // audio, where the next appended sample belongs.
        dropVocabAudio(static_cast<std::int64_t>(vocabAudio_.size()));
    } else {
        // At a rate of 16000, a first held token starting at 14.5 s keeps the audio from 13.5 s,
        // global sample 216000. If that position is at or before the global start, nothing is
        // dropped.
        const auto keepFrom =
            static_cast<std::int64_t>((vocabTimings_.front().startTime - vocabPreRollSeconds) * sampleRate_);
        if (vocabAudioGlobalStart_ < keepFrom) {
            dropVocabAudio(keepFrom - vocabAudioGlobalStart_);
        }
    }
    // Compared after the boundary space is restored, so a result that merely lost its leading
    // space reports no change.
    return newText != segmentText;
}

std::string VocabularySegmentBuffer::text() const { return rescoredTranscript_ + concatenatedTokens(vocabTimings_); }

void VocabularySegmentBuffer::reset() {
    rescoredTranscript_.clear();
    vocabTimings_.clear();
    vocabAudio_.clear();
    vocabAudioGlobalStart_ = 0;
}

}  // namespace ostrelline
