#pragma once

// Key/value generation pipelines over small written models (one layer of
// split key and value caches, so the first step's sequence is the BOS latent), a word-level tokenizer, and a model wrapper that can hold back or
// fail its calls.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Ostrelline/TTS/PocketTTS/PocketTTSError.hpp"
#include "platform/foundation/Cancellation.hpp"
#include "Ostrelline/TTS/PocketTTS/PocketTtsSynthesizer.hpp"
#include "tests/Ostrelline/TTS/PocketTTS/PocketTtsTestModels.hpp"
#include "tests/support/LogCapture.hpp"
#include "tests/support/TemporaryDirectory.hpp"

namespace pockettest {

using Synth = ostrelline::PocketTtsSynthesizer;

/// Forwards to a loaded model; counts its calls, lets only as many through
/// as it has permits (all, unless `limitCalls` was called) or the calling
/// task is cancelled, and throws "scripted failure" at call number `failAt`
/// (from 1).
class ControlledModel : public coreml::MLModel {
public:
    explicit ControlledModel(std::shared_ptr<coreml::MLModel> inner) : inner_(std::move(inner)) {}
    const coreml::MLModelDescription& modelDescription() const override { return inner_->modelDescription(); }
    std::shared_ptr<const coreml::MLModelConfiguration> configuration() const override { return inner_->configuration(); }
    std::shared_ptr<coreml::MLState> makeState() override { return inner_->makeState(); }
    bool updatesInPlace(const std::string& input, const std::string& output) const override { return inner_->updatesInPlace(input, output); }

    void limitCalls(int permits) {
        std::lock_guard lock(mutex_);
        permits_ = permits;
        changed_.notify_all();
    }
    void allowAll() { limitCalls(1 << 30); }
    void failAt(int call) {
        std::lock_guard lock(mutex_);
        failAt_ = call;
    }
    int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    /// Waits until `count` calls have started.
    bool waitForCalls(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [&] { return calls_ >= count; });
    }

protected:
    std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLFeatureProvider& inputs, coreml::MLState* state,
                                                       const coreml::MLPredictionOptions& options) override {
        const platform::CancellationToken token = platform::currentCancellationToken();
        const auto wake = token.onCancel([this] {
            { std::lock_guard lock(mutex_); }
            changed_.notify_all();
        });
        {
            std::unique_lock lock(mutex_);
            ++calls_;
            changed_.notify_all();
            changed_.wait(lock, [&] { return permits_ > 0 || token.isCancelled(); });
            if (permits_ > 0) --permits_;
            if (calls_ == failAt_) throw ostrelline::PocketTTSError::processingFailed("scripted failure");
        }
        return state ? inner_->prediction(inputs, *state, options) : inner_->prediction(inputs, options);
    }

private:
    std::shared_ptr<coreml::MLModel> inner_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    int calls_ = 0;
    int permits_ = 1 << 30;
    int failAt_ = 0;
};

inline std::vector<Synth::AudioFrame> drain(const Synth::FrameStream& stream) {
    std::vector<Synth::AudioFrame> frames;
    while (auto frame = stream->next()) frames.push_back(std::move(*frame));
    return frames;
}

/// Waits until nothing but the test holds `model` (the generation released it).
template <class Model>
bool waitForRelease(const std::shared_ptr<Model>& model, long owners = 1) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (model.use_count() > owners) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

class GenerationTest : public ::testing::Test {
protected:
    GenerationTest() {
        auto bundle = std::make_shared<ostrelline::PocketTtsConstantsBundle>();
        for (int i = 0; i < 32; ++i) bundle->bosEmbedding.push_back(0.25f * float(i));
        for (int row = 0; row < 160; ++row) bundle->textEmbedTable.insert(bundle->textEmbedTable.end(), 1024, float(row));
        const std::string model = wordTokenizerModel();
        bundle->tokenizer =
            std::make_shared<ostrelline::SentencePieceTokenizer>(std::vector<std::uint8_t>(model.begin(), model.end()));
        bundle->bosBeforeVoice = std::vector<float>(1024, 0.5f);
        constants = bundle;
    }

    /// Rows a chunk's normalised text adds to the cache.
    int textRows(const std::string& chunk, bool mid = false) const {
        const auto spoken = Synth::normalizeText(chunk, mid, ostrelline::PocketTtsLanguage::english).text;
        return spoken.empty() ? 0 : int(constants->tokenizer->encode(spoken).size());
    }

    std::shared_ptr<coreml::MLModel> load(const std::string& name, const std::function<void(const fs::path&)>& write) {
        const fs::path path = temp.path() / name;
        if (!fs::exists(path)) write(path);
        return coreml::MLModel::load(path);
    }

    /// A one-layer pipeline whose flow LM reports EOS as position − `eosOffset`;
    /// with `prefill` false the conditioning is fed one vector per call.
    Synth::KVPipeline pipeline(double eosOffset, bool prefill = true) {
        using Kind = ostrelline::PocketTtsLayerKeys::ModelKind;
        Synth::KVPipeline p;
        p.condModel = load(prefill ? "cond_prefill" : "cond_step",
                           [&](const fs::path& path) { writeCondModel(path, 1, true, !prefill); });
        p.condLayerKeys = ostrelline::PocketTtsLayerKeys::aneKeys(1, Kind::cond);
        p.useCondPrefill = prefill;
        p.condPrefillModel = p.condModel;
        if (prefill) p.condPrefillLayerKeys = p.condLayerKeys;
        p.stepModel = load("flow" + std::to_string(eosOffset),
                           [&](const fs::path& path) { writeFlowModel(path, 1, true, false, eosOffset); });
        p.flowlmLayerKeys = ostrelline::PocketTtsLayerKeys::aneKeys(1, Kind::flowLM);
        p.flowModel = load("flow_decoder", [](const fs::path& path) { writeFlowDecoder(path); });
        p.mimiModel = load("mimi_decoder", [](const fs::path& path) { writeMimiDecoder(path); });
        p.mimiKeys = ostrelline::PocketTtsMimiKeys::discover(*p.mimiModel);
        p.languageRoot = temp.path();
        p.constants = constants;
        return p;
    }

    /// Wraps the pipeline's flow LM so a test can hold back or fail its steps.
    std::shared_ptr<ControlledModel> controlStep(Synth::KVPipeline& p) {
        auto controlled = std::make_shared<ControlledModel>(p.stepModel);
        p.stepModel = controlled;
        return controlled;
    }

    testsupport::TemporaryDirectory temp{"pocket-generation"};
    velmora::testsupport::LogCapture logs;
    std::shared_ptr<const ostrelline::PocketTtsConstantsBundle> constants;
};

}  // namespace pockettest
