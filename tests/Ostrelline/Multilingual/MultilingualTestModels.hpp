#pragma once

// Small multilingual Nemotron variant directories for the runtime, with the
// real file names, feature names and shapes, whose outputs are known:
//
// - Encoder: encoder frame t pools the chunk's mel frames 8t to 8t + 7
//   (input frames preEncodeCache + 8t onwards). A frame is a "word" when a
//   tone at the centre of mel band kMultilingualWordBand fills more than
//   half of those mel frames. Channel 0 of "encoded" [1, D, T] (and of
//   "encoder_proj" [1, T, 640]) holds prompt_id + min(cache_len, 5) at a
//   word frame and the blank elsewhere. The caches come back plus 1 (the
//   stateful form keeps its channel cache in the state "cache_state"), so
//   with the prompt 100 the n-th chunk since a reset gives word 100 + n.
// - Prediction network: "decoder_out" [1, 640, 1] holds the fed token in
//   element 0; h_out = h_in + 1, c_out = c_in + token.
// - Joint (bare, fused, batched): logits peak at the frame's channel 0
//   unless it equals the fed token (then at the blank), so a word frame
//   emits once. The fused models answer from "token" directly, with the
//   prediction network's state updates; B2 returns the winner as "token_id".

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <atomic>
#include <functional>
#include <mutex>
#include <vector>

#include "Ostrelline/Multilingual/StreamingNemotronMultilingualAsrManager.hpp"
#include "platform/coreml/MLModel.hpp"
#include "tests/support/ScriptedModelBase.hpp"

namespace ostrelline::testing {

inline constexpr int kMultilingualWordBand = 60;
inline constexpr int kMultilingualBlank = 1024;
inline constexpr int kMultilingualPrompt = 100;
/// Samples of one encoder frame: 8 mel frames.
inline constexpr int kMultilingualSlotSamples = 1280;
/// Tags: "<en>" and "<de>" are in the vocabulary, 1003 (meant for "fr") is not.
inline constexpr int kTagEn = 1001;
inline constexpr int kTagDe = 1002;
inline constexpr int kTagFr = 1003;

struct MultilingualTestGeometry {
    int chunkMelFrames = 16;
    int preEncodeCache = 9;
    int encoderDim = 4;
    int decoderHidden = 640;
    int decoderLayers = 2;
    std::vector<std::int64_t> cacheChannelShape{1, 2, 3, 4};
    std::vector<std::int64_t> cacheTimeShape{1, 2, 4, 2};

    int totalMelFrames() const { return preEncodeCache + chunkMelFrames; }
    int encoderFrames() const { return chunkMelFrames / 8; }
    int chunkSamples() const { return chunkMelFrames * 160; }
    /// metadata.json: prompts auto 100, fr 200, en-US 150; tags 1001 to 1003.
    std::string metadataJson() const;
};

/// Which files a written variant directory holds.
struct MultilingualDirectory {
    bool metadata = true;
    bool tokenizer = true;
    bool encoder = true;
    bool statefulEncoder = false;
    bool encoderProj = true;
    bool decoder = true;
    bool joint = true;
    bool b1 = false;
    bool b2 = false;
    bool b3 = false;
    bool batched = false;
    /// Window length K of the batched joint's "encoder_proj" input.
    int batchedK = 4;
    /// Batched logits in half precision.
    bool batchedFloat16 = false;
    /// Write packages (.mlpackage) instead of compiled bundles.
    bool packages = false;
};

void writeMultilingualEncoder(const std::filesystem::path& path, const MultilingualTestGeometry& geometry,
                              bool stateful = false, bool encoderProj = true, bool package = false);
void writeMultilingualDecoder(const std::filesystem::path& path, const MultilingualTestGeometry& geometry,
                              bool package = false);
void writeMultilingualJoint(const std::filesystem::path& path, const MultilingualTestGeometry& geometry,
                            bool package = false);
/// B1 "decoder_joint", B2 "decoder_joint_argmax", B3 "decoder_joint_noencproj".
void writeMultilingualFused(const std::filesystem::path& path, const MultilingualTestGeometry& geometry,
                            const std::string& kind, bool package = false);
void writeMultilingualBatchedJoint(const std::filesystem::path& path, int k, bool float16 = false,
                                   bool package = false, std::vector<std::int64_t> inputShape = {});
/// 101 to 106 "▁hello" "▁world" "▁this" "▁is" "▁a" "▁test", 151 "▁howdy",
/// 201 "▁bonjour", "<en>" and "<de>", 1024 "<blank>".
void writeMultilingualTokenizer(const std::filesystem::path& path);

/// Writes the directory and returns it.
std::filesystem::path writeMultilingualDirectory(const std::filesystem::path& directory,
                                                 const MultilingualDirectory& files = {},
                                                 const MultilingualTestGeometry& geometry = {});

/// What `body` throws (its what()), or "<nothing thrown>".
std::string errorText(const std::function<void()>& body);

/// Silence of `slots` encoder frames with word tones filling the given ones.
std::vector<float> multilingualToneAudio(int slots, const std::vector<int>& wordSlots);

/// One prediction a recording model saw.
struct RecordedCall {
    std::string model;
    std::vector<std::string> inputNames;
    std::shared_ptr<coreml::MLDictionaryFeatureProvider> inputs;
    bool withState = false;
    bool onCallerThread = true;
    bool defaultOptions = true;
};

/// The calls of several recording models, in the order they were made.
class CallLog {
public:
    void add(RecordedCall call);
    std::vector<RecordedCall> calls() const;
    /// The model names in order.
    std::vector<std::string> order() const;
    std::size_t count(const std::string& model) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<RecordedCall> calls_;
};

/// Wraps a loaded model: records each prediction in a log (thread, state,
/// options), may fail chosen calls, and otherwise forwards to the model.
class RecordingModel : public velmora::testsupport::ScriptedModelBase {
public:
    using FailWhen = std::function<bool(const RecordedCall& call, int index)>;
    RecordingModel(std::shared_ptr<coreml::MLModel> inner, std::string name, std::shared_ptr<CallLog> log,
                   FailWhen failWhen = {});
    std::shared_ptr<coreml::MLState> makeState() override { return inner_->makeState(); }
    bool updatesInPlace(const std::string& input, const std::string& output) const override { return inner_->updatesInPlace(input, output); }

protected:
    std::shared_ptr<coreml::MLFeatureProvider> predict(const coreml::MLFeatureProvider& inputs, coreml::MLState* state,
                                                       const coreml::MLPredictionOptions& options) override;

private:
    std::shared_ptr<coreml::MLModel> inner_;
    std::string name_;
    std::shared_ptr<CallLog> log_;
    FailWhen failWhen_;
    std::atomic<int> index_{0};
};

/// Every model of `models` wrapped for `log` (names: "encoder", "decoder",
/// "joint", "b1", "b2", "b3", "batched").
SharedNemotronMultilingualModels recorded(const SharedNemotronMultilingualModels& models,
                                          const std::shared_ptr<CallLog>& log,
                                          const std::map<std::string, RecordingModel::FailWhen>& failures = {});

}  // namespace ostrelline::testing

namespace ostrelline {

/// Read-outs of an engine's fields for the tests (copies, taken under the lock).
struct MultilingualEngineProbe {
    using E = StreamingNemotronMultilingualAsrManager;
    struct Fields {
        std::shared_ptr<coreml::MLModel> encoder, decoder, joint, decoderJoint, decoderJointArgmax,
            decoderJointNoEncProj, jointNoEncProjBatched;
        std::shared_ptr<const NemotronMultilingualTokenizer> tokenizer;
        bool melExtractor = false, prefetchMelExtractor = false;
        std::shared_ptr<AudioMelSpectrogram> mel, prefetchMel;
        std::int64_t k = 0;
        std::shared_ptr<coreml::MLState> encoderState;
        std::shared_ptr<coreml::MLMultiArray> cacheChannel, cacheTime, cacheLen, melCache, hState, cState;
        std::shared_ptr<coreml::MLMultiArray> prefetchedEncoded;
        std::int32_t lastToken = 0, currentPromptId = 0;
        E::PredictionOptions encoderOptions, decoderOptions, jointOptions, b1Options, b2Options, b3Options,
            batchedOptions;
        std::shared_ptr<coreml::MLMultiArray> encoderStepBuf, encoderProjStepBuf, tokenInputBuf, tokenLenBuf,
            encProjBatchReusable;
        std::int64_t absoluteFrameBase = 0, processedChunks = 0, vadConsecutiveLowChunks = 0;
        std::size_t audioBufferOffset = 0, audioBufferCount = 0;
        std::vector<int> accumulatedTokenIds;
    };
    static Fields fields(E& engine);
    /// Puts models straight into the fields (scripted models for state-machine cases).
    static void setModels(E& engine, const SharedNemotronMultilingualModels& models);
    static std::filesystem::path locate(E& engine, const std::filesystem::path& directory, const std::string& compiled,
                                        const std::string& package);
    static void setEncoderState(E& engine, std::shared_ptr<coreml::MLState> state);
    static void setConfig(E& engine, const NemotronMultilingualStreamingConfig& config);
    static void setAbsoluteFrameBase(E& engine, std::int64_t frames);
    static void warmup(E& engine);
};

}  // namespace ostrelline
