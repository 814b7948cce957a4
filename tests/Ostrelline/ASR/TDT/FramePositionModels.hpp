#pragma once

// Scripted TDT models for long-audio tests. The recording's samples carry
// their own position: every sample of absolute encoder frame a (1280
// samples) holds (a + 1) × 1e-5. The front end writes each window frame's
// mean into hidden element 0, so the joint network knows the absolute frame
// it looks at and emits the token planted there (blank elsewhere). Token
// timestamps then show exactly which audio each chunk decoded.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

#include "Ostrelline/ASR/TDT/AsrModels.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/coreml/MLModel.hpp"
#include "platform/coreml/MLMultiArray.hpp"
#include "tests/support/ScriptedModelBase.hpp"

namespace ostrelline::testing {

inline constexpr int64_t kFrame = 1280;
inline constexpr double kPositionScale = 1e-5;
inline constexpr int kV3Blank = 8192;

/// A recording of `frames` encoder frames whose samples carry their frame.
inline std::vector<float> positionRecording(int64_t frames) {
    std::vector<float> samples(static_cast<std::size_t>(frames * kFrame));
    for (int64_t a = 0; a < frames; ++a) {
        const auto value = static_cast<float>(static_cast<double>(a + 1) * kPositionScale);
        std::fill_n(samples.begin() + a * kFrame, kFrame, value);
    }
    return samples;
}

/// The absolute frame a window frame mean stands for, or none for silence.
inline std::optional<int> absoluteFrame(double mean) {
    const long index = std::lround(mean / kPositionScale) - 1;
    if (index < 0) return std::nullopt;
    return static_cast<int>(index);
}

/// What the front end saw in one call.
struct WindowCall {
    int64_t audioLength;
    std::optional<int> firstFrame;  // absolute frame of the window's first frame
};

/// Preprocessor that outputs encoder frames [1, 1024, 188] directly.
class PositionFrontEnd : public velmora::testsupport::ScriptedModelBase {
public:
    /// Calls in arrival order, and the first frames in order of completion.
    std::vector<WindowCall> calls;
    std::vector<std::optional<int>> finished;
    int maxConcurrent = 0;
    /// Windows starting at these absolute frames {earlier, later} run at the
    /// same time and finish in reverse: `later` starts only once `earlier`
    /// has started, and `earlier` ends only once `later` has ended (each wait
    /// gives up after 10 s, so a broken dispatcher fails instead of hanging).
    std::optional<std::pair<int, int>> finishInReverse;
    /// Fail windows that start at this absolute frame.
    std::optional<int> failingWindow;
    /// Calls before this index mark their frames "missed" for the joint.
    std::size_t missUntilCall = 0;

    std::vector<WindowCall> callsSnapshot() const {
        std::lock_guard lock(mutex_);
        return calls;
    }

protected:
    std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLFeatureProvider& inputs, coreml::MLState*,
                                                       const coreml::MLPredictionOptions&) override {
        const auto signal = inputs.multiArrayValue("audio_signal");
        const auto length = inputs.multiArrayValue("audio_length");
        if (!signal || !length) throw std::runtime_error("missing front-end input");
        const std::vector<float> audio = signal->toFloats();
        constexpr int64_t frames = 188, hidden = 1024;
        auto encoder = coreml::MLMultiArray::make({1, hidden, frames}, coreml::MLMultiArrayDataType::float32);
        std::optional<int> first;
        std::size_t callIndex;
        const std::optional<int> windowFirst = absoluteFrame(audio.empty() ? 0.0 : audio.front());
        {
            std::unique_lock lock(mutex_);
            if (finishInReverse && windowFirst == finishInReverse->second) {
                changed_.wait_for(lock, std::chrono::seconds(10), [&] { return started_.count(finishInReverse->first); });
            }
            if (windowFirst) started_.insert(*windowFirst);
            callIndex = calls.size();
            ++active_;
            maxConcurrent = std::max(maxConcurrent, active_);
        }
        changed_.notify_all();
        for (int64_t t = 0; t < frames; ++t) {
            double sum = 0;
            int64_t n = 0;
            for (int64_t i = t * kFrame; i < std::min<int64_t>((t + 1) * kFrame, static_cast<int64_t>(audio.size())); ++i, ++n) {
                sum += audio[static_cast<std::size_t>(i)];
            }
            const double mean = n > 0 ? sum / static_cast<double>(n) : 0.0;
            if (t == 0) first = absoluteFrame(mean);
            encoder->setValue({0, 0, t}, mean);
            encoder->setValue({0, 1, t}, callIndex < missUntilCall ? 1.0 : 0.0);
        }
        {
            std::lock_guard lock(mutex_);
            calls.push_back({length->intValue(0), first});
        }
        struct Leave {
            PositionFrontEnd* self;
            std::optional<int> first;
            ~Leave() {
                {
                    std::lock_guard lock(self->mutex_);
                    --self->active_;
                    self->finished.push_back(first);
                }
                self->changed_.notify_all();
            }
        } leave{this, first};
        if (finishInReverse && first == finishInReverse->first) {
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, std::chrono::seconds(10), [&] {
                return std::find(finished.begin(), finished.end(), finishInReverse->second) != finished.end();
            });
        }
        if (failingWindow && first == failingWindow) throw std::runtime_error("front end failed");
        auto provider = std::make_shared<coreml::MLDictionaryFeatureProvider>();
        provider->set("encoder", encoder);
        provider->set("encoder_length",
                      coreml::MLMultiArray::fromValues({1}, coreml::MLMultiArrayDataType::int32, {188.0f}));
        return provider;
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::set<int> started_;
    int active_ = 0;
};

/// An encoder that passes the front end's frames through.
class PassThroughEncoder : public velmora::testsupport::ScriptedModelBase {
protected:
    std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLFeatureProvider& inputs, coreml::MLState*,
                                                       const coreml::MLPredictionOptions&) override {
        auto provider = std::make_shared<coreml::MLDictionaryFeatureProvider>();
        for (const auto& name : inputs.featureNames()) provider->set(name, *inputs.featureValue(name));
        return provider;
    }
};

/// A prediction network with a zero projection that keeps its LSTM state.
class StillPredictor : public velmora::testsupport::ScriptedModelBase {
protected:
    std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLFeatureProvider& inputs, coreml::MLState*,
                                                       const coreml::MLPredictionOptions&) override {
        auto provider = std::make_shared<coreml::MLDictionaryFeatureProvider>();
        provider->set("decoder", coreml::MLMultiArray::make({1, 640, 1}, coreml::MLMultiArrayDataType::float32));
        for (const char* name : {"h", "c"}) {
            const auto in = inputs.multiArrayValue(std::string(name) + "_in");
            if (!in) throw std::runtime_error("missing predictor state");
            auto out = coreml::MLMultiArray::make(in->shape(), coreml::MLMultiArrayDataType::float32);
            out->assignFloats(in->toFloats());
            provider->set(std::string(name) + "_out", out);
        }
        return provider;
    }
};

/// A joint network emitting `tokens[a]` at absolute frame a (duration 1)
/// and the blank elsewhere; frames in `missed` emit nothing in windows the
/// front end marked.
class PositionJoint : public velmora::testsupport::ScriptedModelBase {
public:
    std::map<int, int> tokens;
    std::pair<int, int> missed{0, 0};  // [from, to) absolute frames
    float confidence = 0.9f;

protected:
    std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLFeatureProvider& inputs, coreml::MLState*,
                                                       const coreml::MLPredictionOptions&) override {
        const auto step = inputs.multiArrayValue("encoder_step");
        if (!step || !inputs.multiArrayValue("decoder_step")) throw std::runtime_error("missing joint input");
        const std::optional<int> frame = absoluteFrame(step->value(0));
        const bool marked = step->value(1) > 0.5;
        int token = kV3Blank;
        if (frame && tokens.count(*frame) && !(marked && *frame >= missed.first && *frame < missed.second)) {
            token = tokens.at(*frame);
        }
        auto provider = std::make_shared<coreml::MLDictionaryFeatureProvider>();
        provider->set("token_id", coreml::MLMultiArray::fromValues({1, 1, 1}, coreml::MLMultiArrayDataType::int32,
                                                                   {static_cast<float>(token)}));
        provider->set("token_prob", coreml::MLMultiArray::fromValues({1, 1, 1}, coreml::MLMultiArrayDataType::float32,
                                                                     {confidence}));
        provider->set("duration",
                      coreml::MLMultiArray::fromValues({1, 1, 1}, coreml::MLMultiArrayDataType::int32, {1.0f}));
        return provider;
    }
};

/// A v3 set over these models: a token every 10 frames (at 5, 15, …), id
/// 100 + frame / 10, piece "▁w<id>".
struct PositionModelSet {
    std::shared_ptr<PositionFrontEnd> frontEnd = std::make_shared<PositionFrontEnd>();
    std::shared_ptr<PassThroughEncoder> encoder = std::make_shared<PassThroughEncoder>();
    std::shared_ptr<StillPredictor> predictor = std::make_shared<StillPredictor>();
    std::shared_ptr<PositionJoint> joint = std::make_shared<PositionJoint>();
    TokenVocabulary vocabulary;

    explicit PositionModelSet(int frames) {
        for (int a = 5; a < frames; a += 10) {
            joint->tokens[a] = tokenAt(a);
            vocabulary[tokenAt(a)] = "\xE2\x96\x81w" + std::to_string(tokenAt(a));
        }
    }
    static int tokenAt(int frame) { return 100 + frame / 10; }

    /// The transcript of the planted tokens from `from` up to `to` frames.
    static std::string text(int from, int to) {
        std::string out;
        for (int a = 5; a < to; a += 10) {
            if (a < from) continue;
            if (!out.empty()) out += ' ';
            out += "w" + std::to_string(tokenAt(a));
        }
        return out;
    }

    AsrModels models() const {
        AsrModels set;
        set.preprocessor = frontEnd;
        set.encoder = encoder;
        set.decoder = predictor;
        set.joint = joint;
        set.configuration = AsrModels::defaultConfiguration();
        set.vocabulary = vocabulary;
        set.version = AsrModelVersion::v3;
        return set;
    }
};

}  // namespace ostrelline::testing
