// Small multilingual Nemotron variant directories with known outputs.
#include "tests/Ostrelline/Multilingual/MultilingualTestModels.hpp"

#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>
#include <thread>

#include "platform/coreml/MLModelError.hpp"

#include "platform/coreml/MLMultiArray.hpp"
#include "tests/support/MilModelWriter.hpp"
#include "tests/support/MilPackageWriter.hpp"
#include "tests/support/UnifiedTestModels.hpp"

namespace ostrelline::testing {

using testsupport::FunctionBuilder;
using testsupport::ModelBuilder;
using testsupport::Var;
namespace lit = testsupport::lit;

namespace {
constexpr int kMelBands = 128;
// Width of the `encoder_proj` output and of the models that read it.
constexpr int kProjection = 640;

// Writes the same model either as a package or in compiled form. The path must already carry the
// matching extension, because nothing is appended here.
void save(const ModelBuilder& model, const std::filesystem::path& path, bool package) {
    if (package)
        testsupport::writePackage(model, path);
    else
        model.write(path);
}

/// The token `logitsFor` peaks at, as int32 [1].
Var winnerFor(FunctionBuilder& f, const Var& wanted, const Var& fed) {
    auto flat = f.op("reshape", {{"x", tokenUnlessFed(f, wanted, fed, kMultilingualBlank)}, {"shape", lit::ints({1})}},
                     "fp32", {1});
    // The output is an integer id named `token_id`, so the reader of this model needs no argmax of
    // its own.
    return f.op("cast", {{"x", flat}, {"dtype", lit::str("int32")}}, "int32", {1}, "token_id");
}

/// Channel 0 of projected frames [1, rows, 640] as [1, rows, 1].
Var projectionChannelZero(FunctionBuilder& f, const Var& frames, int rows) {
    // [1, rows, 640] times [640, 1] gives [1, rows, 1]; the single one in the column drops the
    // other 639 channels.
    auto pick = f.constant("fp32", {kProjection, 1}, unitRow(kProjection, 0));
    return f.op("matmul", {{"x", frames}, {"y", pick}}, "fp32", {1, rows, 1});
}

// Brings the last fed token to the rank of the wanted one, [1, 1, 1], so the two can be combined
// element by element.
Var fedToken(FunctionBuilder& f, const DecoderInputs& in) {
    return f.op("reshape", {{"x", in.token}, {"shape", lit::ints({1, 1, 1})}}, "fp32", {1, 1, 1});
}
}  // namespace

// The metadata must agree with the models written from the same geometry, so shapes and sizes come
// from its fields. Prompt ids are spaced so that prompt plus cache length hits a tokenizer entry:
// 100 leads to 101, 150 to 151 and 200 to 201.
std::string MultilingualTestGeometry::metadataJson() const {
    std::ostringstream out;
    // A mel frame is 10 ms, so 16 frames give a `chunk_ms` of 160. The cache shapes are pasted in
    // unquoted, so shapeText has to yield a valid JSON array. Blank has the same number as the
    // vocabulary size, which puts it just past the last real token. The French tag is listed here
    // although the tokenizer has no entry for it, which is how a language without a usable tag is
    // tested.
    out << "{\"sample_rate\": 16000, \"mel_features\": 128, \"chunk_mel_frames\": " << chunkMelFrames
        << ", \"chunk_ms\": " << chunkMelFrames * 10 << ", \"pre_encode_cache\": " << preEncodeCache
        << ", \"total_mel_frames\": " << totalMelFrames() << ", \"vocab_size\": " << kMultilingualBlank
        << ", \"blank_idx\": " << kMultilingualBlank << ", \"encoder_dim\": " << encoderDim
        << ", \"decoder_hidden\": " << decoderHidden << ", \"decoder_layers\": " << decoderLayers
        << ", \"cache_channel_shape\": " << coreml::MLMultiArray::shapeText(cacheChannelShape)
        << ", \"cache_time_shape\": " << coreml::MLMultiArray::shapeText(cacheTimeShape)
        << ", \"num_prompts\": 128, \"default_prompt_id\": " << kMultilingualPrompt
        << ", \"prompt_dictionary\": {\"auto\": 100, \"fr\": 200, \"en-US\": 150}"
        << ", \"lang_tag_token_ids\": [" << kTagEn << ", " << kTagDe << ", " << kTagFr << "]}";
    return out.str();
}

// Builds an encoder that writes token ids straight into channel 0 of its output. A frame with the
// word tone yields prompt id plus cache length, and any other frame yields blank. The decoder and
// joint models only pass this number on, so the final text shows which prompt and which cache each
// chunk was encoded with.
void writeMultilingualEncoder(const std::filesystem::path& path, const MultilingualTestGeometry& g, bool stateful,
                              bool encoderProj, bool package) {
    const int total = g.totalMelFrames();
    const int frames = g.encoderFrames();
    ModelBuilder model;
    auto& f = model.function();
    auto mel = f.input("mel", "fp32", {1, kMelBands, total});
    // Declared so that callers can pass it; no operation reads it.
    f.input("mel_length", "int32", {1});
    std::optional<Var> channel, time;
    // Without state, the two caches travel as inputs and outputs. `channel` and `time` are set
    // only here, so the block that dereferences them must keep the same condition.
    if (!stateful) {
        channel = f.input("cache_channel", "fp32", g.cacheChannelShape);
        time = f.input("cache_time", "fp32", g.cacheTimeShape);
    }
    auto length = f.input("cache_len", "int32", {1});
    auto prompt = f.input("prompt_id", "int32", {1});
    if (stateful) {
        // The state grows by one on each run, so a run on fresh state can be told from one that
        // continues. The cache length stays an ordinary input in both forms.
        auto state = f.state("cache_state", "fp16", {1, 2});
        auto current = f.op("read_state", {{"input", state}}, "fp16", {1, 2});
        auto next = f.op("add", {{"x", current}, {"y", lit::f16(1.0)}}, "fp16", {1, 2});
        f.call("write_state", {{"data", next}, {"input", state}});
    }

    // A row with a single one at the word band times [1, 128, total] leaves that band's value for
    // each mel frame.
    auto band = f.op("matmul", {{"x", f.constant("fp32", {1, kMelBands}, unitRow(kMelBands, kMultilingualWordBand))},
                                {"y", mel}},
                     "fp32", {1, 1, total});
    // Turns each mel frame into 1 when the band is above zero and 0 otherwise, so that frames can
    // be counted.
    auto on = castTo(f, f.op("greater", {{"x", band}, {"y", lit::f32(0.0)}}, "bool", {1, 1, total}), "fp32");
    // A row-major matrix of mel frames by encoder frames that sums eight mel frames into one
    // encoder frame. The leading `preEncodeCache` rows stay zero, because those frames repeat
    // audio from before the chunk and would count twice. For m = 9 the one lands in row
    // preEncodeCache + 9, column 1. The geometry must satisfy preEncodeCache + 8 * frames <=
    // total, or the index runs past the end.
    std::vector<double> pool(static_cast<std::size_t>(total) * frames, 0.0);
    for (int m = 0; m < frames * 8; ++m)
        pool[static_cast<std::size_t>(g.preEncodeCache + m) * frames + static_cast<std::size_t>(m / 8)] = 1.0;
    const std::vector<int64_t> row{1, 1, frames};
    auto counts = f.op("matmul", {{"x", on}, {"y", f.constant("fp32", {total, frames}, pool)}}, "fp32", row);
    // At least five of the eight mel frames must be on. The counts are whole numbers, so 4.5
    // separates 4 from 5 without a comparison for equality, and a tone spilling a few frames into
    // the next slot does not become a word.
    auto word = castTo(f, f.op("greater", {{"x", counts}, {"y", lit::f32(4.5)}}, "bool", row), "fp32");
    // The cap keeps long sessions inside the small vocabulary: with prompt 100 and cache length 7
    // the word is 105, not 107.
    auto capped = f.op("minimum", {{"x", castTo(f, length, "fp32")}, {"y", lit::f32(5.0)}}, "fp32", {1});
    auto wordToken = f.op("add", {{"x", capped}, {"y", castTo(f, prompt, "fp32")}}, "fp32", {1});
    // Selection without a branch: word * (wordToken - blank) + blank gives the word token for 1
    // and blank for 0. With blank at 1024, token 102 has offset -922, and -922 + 1024 is 102
    // again.
    auto offset = f.op("sub", {{"x", wordToken}, {"y", lit::f32(kMultilingualBlank)}}, "fp32", {1});
    auto tokens = f.op("add", {{"x", f.op("mul", {{"x", word}, {"y", offset}}, "fp32", row)},
                               {"y", lit::f32(kMultilingualBlank)}},
                       "fp32", row);
    // Puts the ids in channel 0 of [1, encoderDim, frames] and leaves the other channels at zero.
    auto spread = f.constant("fp32", {g.encoderDim, 1}, unitRow(g.encoderDim, 0), {}, g.encoderDim < 10);
    f.output(f.op("matmul", {{"x", spread}, {"y", tokens}}, "fp32", {1, g.encoderDim, frames}, "encoded"));
    // Carries the same ids with the axes the other way round, [1, frames, 640], so models that
    // read either output see the same tokens.
    if (encoderProj) {
        auto column = f.op("reshape", {{"x", tokens}, {"shape", lit::ints({1, frames, 1})}}, "fp32", {1, frames, 1});
        auto lift = f.constant("fp32", {1, kProjection}, unitRow(kProjection, 0));
        f.output(f.op("matmul", {{"x", column}, {"y", lift}}, "fp32", {1, frames, kProjection}, "encoder_proj"));
    }
    if (!stateful) {
        // Adding one makes a cache that was not carried over to the next chunk visible in its
        // values.
        f.output(f.op("add", {{"x", *channel}, {"y", lit::f32(1.0)}}, "fp32", channel->shape, "cache_channel_out"));
        f.output(f.op("add", {{"x", *time}, {"y", lit::f32(1.0)}}, "fp32", time->shape, "cache_time_out"));
    }
    // This step is what changes the word from chunk to chunk: lengths 1, 2, 3 give "hello",
    // "world", "this" under prompt 100.
    f.output(f.op("add", {{"x", length}, {"y", lit::i32(1)}}, "int32", {1}, "cache_len_out"));
    save(model, path, package);
}

// The decoder has no weights to speak of: channel 0 of its output is the token it was fed, which
// is what the joint needs to compare with the encoder's wish.
void writeMultilingualDecoder(const std::filesystem::path& path, const MultilingualTestGeometry& g, bool package) {
    ModelBuilder model;
    auto& f = model.function();
    const auto in = decoderInputs(f, g.decoderLayers, g.decoderHidden);
    auto embed = f.constant("fp32", {1, g.decoderHidden, 1}, unitRow(g.decoderHidden, 0));
    f.output(f.op("matmul", {{"x", embed}, {"y", in.token}}, "fp32", {1, g.decoderHidden, 1}, "decoder_out"));
    stateOutputs(f, in.h, in.c, in.token);
    save(model, path, package);
}

// Channel 0 of the encoder step is the wanted token and channel 0 of the decoder step is the last
// one fed; the logits follow from these two numbers alone.
void writeMultilingualJoint(const std::filesystem::path& path, const MultilingualTestGeometry& g, bool package) {
    ModelBuilder model;
    auto& f = model.function();
    auto encoderStep = f.input("encoder", "fp32", {1, g.encoderDim, 1});
    auto decoderStep = f.input("decoder", "fp32", {1, g.decoderHidden, 1});
    f.output(logitsFor(f, channelZero(f, encoderStep, g.encoderDim), channelZero(f, decoderStep, g.decoderHidden),
                       kMultilingualBlank));
    save(model, path, package);
}

// Decoder and joint in one model, so the fed token is used directly and no `decoder_out` appears.
// `kind` picks the input and output form; a string that matches neither special name gives the
// plain variant with `encoder` in and logits out.
void writeMultilingualFused(const std::filesystem::path& path, const MultilingualTestGeometry& g,
                            const std::string& kind, bool package) {
    ModelBuilder model;
    auto& f = model.function();
    const auto in = decoderInputs(f, g.decoderLayers, g.decoderHidden);
    Var wanted;
    if (kind == "decoder_joint_noencproj") {
        // This variant takes one frame of `encoder_proj`, frames before channels, where the others
        // take `encoder` with channels first.
        wanted = projectionChannelZero(f, f.input("encoder_proj", "fp32", {1, 1, kProjection}), 1);
    } else {
        wanted = channelZero(f, f.input("encoder", "fp32", {1, g.encoderDim, 1}), g.encoderDim);
    }
    if (kind == "decoder_joint_argmax")
        f.output(winnerFor(f, wanted, fedToken(f, in)));
    else
        f.output(logitsFor(f, wanted, fedToken(f, in), kMultilingualBlank));
    stateOutputs(f, in.h, in.c, in.token);
    save(model, path, package);
}

// Scores k encoder frames against one decoder step in a single call, with one row of logits per
// frame. There is no geometry parameter, so the decoder width is fixed at 640. `float16` affects
// only the type of the logits.
void writeMultilingualBatchedJoint(const std::filesystem::path& path, int k, bool float16, bool package,
                                   std::vector<std::int64_t> inputShape) {
    ModelBuilder model;
    auto& f = model.function();
    // A given shape replaces the whole model: `k` and `float16` are then ignored.
    if (!inputShape.empty()) {
        // Only the description matters: a model whose window cannot be read.
        auto x = f.input("encoder_proj", "fp32", inputShape);
        f.input("decoder", "fp32", {1, kProjection, 1});
        f.output(f.op("identity", {{"x", x}}, "fp32", inputShape, "logits"));
        save(model, path, package);
        return;
    }
    auto frames = f.input("encoder_proj", "fp32", {1, k, kProjection});
    auto decoderStep = f.input("decoder", "fp32", {1, kProjection, 1});
    f.output(logitsFor(f, projectionChannelZero(f, frames, k), channelZero(f, decoderStep, kProjection),
                       kMultilingualBlank, k, float16 ? "fp16" : "fp32"));
    save(model, path, package);
}

void writeMultilingualTokenizer(const std::filesystem::path& path) {
    std::ofstream out(path);
    // The entries are sparse and cover just the ids the test models can be steered to. The literal
    // is broken before "a" and "bonjour" because a hex escape takes every hex digit that follows,
    // so \x81 directly before a or b would swallow the letter.
    out << "{\"0\": \"<unk>\", \"101\": \"\xE2\x96\x81hello\", \"102\": \"\xE2\x96\x81world\", "
           "\"103\": \"\xE2\x96\x81this\", \"104\": \"\xE2\x96\x81is\", \"105\": \"\xE2\x96\x81"
           "a\", \"106\": \"\xE2\x96\x81test\", \"151\": \"\xE2\x96\x81howdy\", \"201\": \"\xE2\x96\x81"
           "bonjour\", \"1001\": \"<en>\", \"1002\": \"<de>\", \"1024\": \"<blank>\"}";
}

// Writes only the parts switched on in `files`, so a test can make a directory with a given model
// absent. One extension serves all models, and the directory is returned so the call can be nested
// in a load.
std::filesystem::path writeMultilingualDirectory(const std::filesystem::path& directory,
                                                 const MultilingualDirectory& files,
                                                 const MultilingualTestGeometry& geometry) {
    std::filesystem::create_directories(directory);
    const std::string extension = files.packages ? ".mlpackage" : ".mlmodelc";
    const auto at = [&](const std::string& name) { return directory / (name + extension); };
    // The temporary stream closes at the end of the statement, so the file is complete before
    // anything loads it.
    if (files.metadata) std::ofstream(directory / "metadata.json") << geometry.metadataJson();
    if (files.tokenizer) writeMultilingualTokenizer(directory / "tokenizer.json");
    if (files.encoder)
        writeMultilingualEncoder(at("encoder"), geometry, files.statefulEncoder, files.encoderProj, files.packages);
    if (files.decoder) writeMultilingualDecoder(at("decoder"), geometry, files.packages);
    if (files.joint) writeMultilingualJoint(at("joint"), geometry, files.packages);
    if (files.b1) writeMultilingualFused(at("decoder_joint"), geometry, "decoder_joint", files.packages);
    if (files.b2) writeMultilingualFused(at("decoder_joint_argmax"), geometry, "decoder_joint_argmax", files.packages);
    if (files.b3)
        writeMultilingualFused(at("decoder_joint_noencproj"), geometry, "decoder_joint_noencproj", files.packages);
    // Takes its frame count from `files`, not from the geometry, so the two can be made to
    // disagree.
    if (files.batched)
        writeMultilingualBatchedJoint(at("joint_noencproj_batched"), files.batchedK, files.batchedFloat16,
                                      files.packages);
    return directory;
}

// Gives the message of a thrown std::exception, or a marker text so that a comparison fails
// readably when nothing is thrown. Exceptions of other types pass through.
std::string errorText(const std::function<void()>& body) {
    try {
        body();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "<nothing thrown>";
}

// Silence with a tone in the listed slots, pitched at the centre of the band the encoder watches.
// The phase restarts in each slot, so every word has the same samples wherever it stands. A slot
// past the end writes nothing.
std::vector<float> multilingualToneAudio(int slots, const std::vector<int>& wordSlots) {
    std::vector<float> samples(static_cast<std::size_t>(slots) * kMultilingualSlotSamples, 0.0f);
    const double hz = melBandCentreHz(kMultilingualWordBand);
    for (const int slot : wordSlots) {
        for (int i = 0; i < kMultilingualSlotSamples; ++i) {
            const std::size_t index =
                static_cast<std::size_t>(slot) * kMultilingualSlotSamples + static_cast<std::size_t>(i);
            if (index < samples.size())
                samples[index] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * i / 16000));
        }
    }
    return samples;
}

// Locked because models may be called from a prefetch thread while the test thread decodes.
void CallLog::add(RecordedCall call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

// Returns a copy taken under the lock, so callers can loop over it while further calls arrive.
std::vector<RecordedCall> CallLog::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

// Works on the copy from calls() and must not take the lock itself, since calls() locks the same
// mutex. Concurrent models appear in the order in which they were logged.
std::vector<std::string> CallLog::order() const {
    std::vector<std::string> names;
    for (const auto& call : calls()) names.push_back(call.model);
    return names;
}

std::size_t CallLog::count(const std::string& model) const {
    std::size_t n = 0;
    for (const auto& call : calls()) n += call.model == model;
    return n;
}

void CallLog::clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
}

namespace {
// Set during static initialisation, normally on the thread that runs main. `onCallerThread`
// therefore compares with that thread, and a test that drives the engine from a thread of its own
// would see false.
const std::thread::id kTestThread = std::this_thread::get_id();
}

// The base class is initialised before the members, so `inner` is still valid when its description
// is read and is moved only afterwards.
RecordingModel::RecordingModel(std::shared_ptr<coreml::MLModel> inner, std::string name, std::shared_ptr<CallLog> log,
                               FailWhen failWhen)
    : ScriptedModelBase(inner->modelDescription()),
      inner_(std::move(inner)),
      name_(std::move(name)),
      log_(std::move(log)),
      failWhen_(std::move(failWhen)) {}

// Notes the call, then either throws on request or forwards it to the real model with the same
// inputs, state and options.
std::shared_ptr<coreml::MLFeatureProvider> RecordingModel::predict(const coreml::MLFeatureProvider& inputs,
                                                                   coreml::MLState* state,
                                                                   const coreml::MLPredictionOptions& options) {
    RecordedCall call;
    call.model = name_;
    call.inputNames = inputs.featureNames();
    call.inputs = std::make_shared<coreml::MLDictionaryFeatureProvider>();
    for (const auto& name : call.inputNames) call.inputs->set(name, *inputs.featureValue(name));
    call.withState = state != nullptr;
    call.onCallerThread = std::this_thread::get_id() == kTestThread;
    // True when the caller supplied no output buffers of its own.
    call.defaultOptions = options.outputBackings.empty();
    // Logged before the failure check, so calls that fail on purpose are recorded too.
    log_->add(call);
    // Counts the calls of this wrapper alone, which lets a predicate fail one particular call and
    // let the others through.
    const int index = index_++;
    if (failWhen_ && failWhen_(call, index))
        throw coreml::MLModelError::predictionFailed(name_ + " failed on purpose");
    return state ? inner_->prediction(inputs, *state, options) : inner_->prediction(inputs, options);
}

// Wraps a copy of the model set and leaves the original as it was. The names given below are both
// the labels in the log and the keys of `failures`; a key that matches none of them has no effect.
SharedNemotronMultilingualModels recorded(const SharedNemotronMultilingualModels& models,
                                          const std::shared_ptr<CallLog>& log,
                                          const std::map<std::string, RecordingModel::FailWhen>& failures) {
    SharedNemotronMultilingualModels out = models;
    const auto wrap = [&](std::shared_ptr<coreml::MLModel>& model, const std::string& name) {
        // An absent model stays null, so the engine still sees it as absent and chooses its
        // decoding path accordingly.
        if (!model) return;
        const auto failure = failures.find(name);
        model = std::make_shared<RecordingModel>(model, name, log,
                                                 failure == failures.end() ? RecordingModel::FailWhen() : failure->second);
    };
    wrap(out.encoder, "encoder");
    wrap(out.decoder, "decoder");
    wrap(out.joint, "joint");
    wrap(out.decoderJoint, "b1");
    wrap(out.decoderJointArgmax, "b2");
    wrap(out.decoderJointNoEncProj, "b3");
    wrap(out.jointNoEncProjBatched, "batched");
    return out;
}

}  // namespace ostrelline::testing

namespace ostrelline {

// The engine's methods ending in Unlocked take no lock themselves, so the probe holds the mutex
// around the call.
void MultilingualEngineProbe::warmup(E& e) {
    std::lock_guard lock(e.mutex_);
    e.warmupModelsUnlocked();
}

void MultilingualEngineProbe::setAbsoluteFrameBase(E& e, std::int64_t frames) {
    std::lock_guard lock(e.mutex_);
    e.absoluteFrameBase_ = frames;
}

// Copies the engine's private state under one lock, so the values belong to the same moment and a
// decode in progress cannot change half of them.
MultilingualEngineProbe::Fields MultilingualEngineProbe::fields(E& e) {
    std::lock_guard lock(e.mutex_);
    Fields f;
    f.encoder = e.encoder_;
    f.decoder = e.decoder_;
    f.joint = e.joint_;
    f.decoderJoint = e.decoderJoint_;
    f.decoderJointArgmax = e.decoderJointArgmax_;
    f.decoderJointNoEncProj = e.decoderJointNoEncProj_;
    f.jointNoEncProjBatched = e.jointNoEncProjBatched_;
    f.tokenizer = e.tokenizer_;
    f.melExtractor = e.melExtractor_.has_value();
    f.prefetchMelExtractor = e.prefetchMelExtractor_.has_value();
    // The mel settings are read only when the extractor exists; otherwise the fields keep their
    // defaults.
    if (e.melExtractor_) f.mel = e.melExtractor_->mel;
    if (e.prefetchMelExtractor_) f.prefetchMel = e.prefetchMelExtractor_->mel;
    f.k = e.jointNoEncProjBatchedK_;
    f.encoderState = e.encoderState_;
    f.cacheChannel = e.cacheChannel_;
    f.cacheTime = e.cacheTime_;
    f.cacheLen = e.cacheLen_;
    f.melCache = e.melCache_;
    f.hState = e.hState_;
    f.cState = e.cState_;
    f.prefetchedEncoded = e.prefetchedEncoded_;
    f.lastToken = e.lastToken_;
    f.currentPromptId = e.currentPromptId_;
    f.encoderOptions = e.encoderPredictionOptions_;
    f.decoderOptions = e.decoderPredictionOptions_;
    f.jointOptions = e.jointPredictionOptions_;
    f.b1Options = e.decoderJointPredictionOptions_;
    f.b2Options = e.decoderJointArgmaxPredictionOptions_;
    f.b3Options = e.decoderJointNoEncProjPredictionOptions_;
    f.batchedOptions = e.jointNoEncProjBatchedPredictionOptions_;
    f.encoderStepBuf = e.encoderStepBuf_;
    f.encoderProjStepBuf = e.encoderProjStepBuf_;
    f.tokenInputBuf = e.tokenInputBuf_;
    f.tokenLenBuf = e.tokenLenBuf_;
    f.encProjBatchReusable = e.encProjBatchReusable_;
    f.absoluteFrameBase = e.absoluteFrameBase_;
    f.processedChunks = e.processedChunks_;
    f.vadConsecutiveLowChunks = e.vadConsecutiveLowChunks_;
    f.audioBufferOffset = e.audioBufferOffset_;
    // The size of the whole vector, including consumed samples before the offset. The unread part
    // is count minus offset, for example 42240 - 40960 = 1280.
    f.audioBufferCount = e.audioBuffer_.size();
    f.accumulatedTokenIds = e.accumulatedTokenIds_;
    return f;
}

// Swaps the models only. Prediction options, reusable buffers, caches and the batched frame count
// stay as the last load left them, so the new models must fit those. A null entry removes that
// model.
void MultilingualEngineProbe::setModels(E& e, const SharedNemotronMultilingualModels& m) {
    std::lock_guard lock(e.mutex_);
    e.encoder_ = m.encoder;
    e.decoder_ = m.decoder;
    e.joint_ = m.joint;
    e.decoderJoint_ = m.decoderJoint;
    e.decoderJointArgmax_ = m.decoderJointArgmax;
    e.decoderJointNoEncProj_ = m.decoderJointNoEncProj;
    e.jointNoEncProjBatched_ = m.jointNoEncProjBatched;
}

std::filesystem::path MultilingualEngineProbe::locate(E& e, const std::filesystem::path& directory,
                                                      const std::string& compiled, const std::string& package) {
    std::lock_guard lock(e.mutex_);
    return e.locateModelBundleUnlocked(directory, compiled, package);
}

void MultilingualEngineProbe::setEncoderState(E& e, std::shared_ptr<coreml::MLState> state) {
    std::lock_guard lock(e.mutex_);
    e.encoderState_ = std::move(state);
}

// Replaces the configuration alone; buffers and caches already built from the old one are not
// rebuilt.
void MultilingualEngineProbe::setConfig(E& e, const NemotronMultilingualStreamingConfig& config) {
    std::lock_guard lock(e.mutex_);
    e.config_ = config;
}

}  // namespace ostrelline
