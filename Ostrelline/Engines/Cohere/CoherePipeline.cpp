// The Cohere recognizer: constants and languages, its error, the log-mel front end, the pipeline and its decoder loop.
#include "Ostrelline/Engines/Cohere/CoherePipeline.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <system_error>
#include <unordered_set>

#include "Ostrelline/Engines/ModelArrays.hpp"
#include "Ostrelline/Engines/TokenStreamMerge.hpp"
#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/ModelHub/ModelFolder.hpp"
#include "Ostrelline/ModelHub/ModelNames.hpp"
#include "platform/coreml/MLFeatureProvider.hpp"
#include "platform/dsp/Float16.hpp"
#include "platform/dsp/VectorOps.hpp"
#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/Json.hpp"
#include "platform/foundation/Numbers.hpp"
#include "platform/foundation/Precondition.hpp"
#include "platform/foundation/RawValue.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace fs = std::filesystem;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;
using Language = CohereAsrConfig::Language;

// MARK: - Languages

namespace {

// Turns audio into text with a log-mel front end, an encoder and a decoder whose key and value
// caches are passed in and out at each step. Samples become normalised mel rows, which are padded
// to 3500 frames and encoded; the decoder loop then feeds the language's prompt one token at a
// time and goes on with its own predictions. Long audio repeats this per overlapping window and
// merges the token lists before making text. Loaded models are handed in by the caller, and a
// mutex lets each pipeline run one transcription at a time.
struct LanguageEntry {
    Language language;
    std::string_view code;
    std::string_view name;
    int token;
};

// The one place where a language's code, name and prompt token are written. The code table and
// allLanguages are both derived from it and keep its order. The size 14 is repeated in each of
// them, so a new language means changing it everywhere.
constexpr std::array<LanguageEntry, 14> kLanguages{{
    {Language::english, "en", "English", 62},
    {Language::french, "fr", "French", 69},
    {Language::german, "de", "German", 76},
    {Language::spanish, "es", "Spanish", 169},
    {Language::italian, "it", "Italian", 97},
    {Language::portuguese, "pt", "Portuguese", 149},
    {Language::dutch, "nl", "Dutch", 60},
    {Language::polish, "pl", "Polish", 148},
    {Language::greek, "el", "Greek", 77},
    {Language::arabic, "ar", "Arabic", 28},
    {Language::japanese, "ja", "Japanese", 98},
    {Language::chinese, "zh", "Chinese", 50},
    {Language::vietnamese, "vi", "Vietnamese", 194},
    {Language::korean, "ko", "Korean", 110},
}};

// Built at compile time from kLanguages, so rawValue and parseCohereLanguage cannot disagree about
// a code.
constexpr platform::RawValueTable<Language, 14> kLanguageCodes = [] {
    platform::RawValueTable<Language, 14> table{};
    for (std::size_t i = 0; i < kLanguages.size(); ++i) table[i] = {kLanguages[i].language, kLanguages[i].code};
    return table;
}();

const LanguageEntry& entryOf(Language language) {
    for (const auto& entry : kLanguages) {
        if (entry.language == language) return entry;
    }
    // A value without an entry is treated as the first one, English, so the returned reference is
    // always valid.
    return kLanguages[0];
}

const AppLogger& logger() {
    static const AppLogger instance("CoherePipeline");
    return instance;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

const std::array<Language, 14>& CohereAsrConfig::allLanguages() {
    static const std::array<Language, 14> all = [] {
        std::array<Language, 14> languages{};
        for (std::size_t i = 0; i < kLanguages.size(); ++i) languages[i] = kLanguages[i].language;
        return languages;
    }();
    return all;
}

std::string_view rawValue(Language language) { return platform::nameOfCase(kLanguageCodes, language); }

std::optional<Language> parseCohereLanguage(std::string_view raw) { return platform::caseNamed(kLanguageCodes, raw); }

std::string_view englishName(Language language) { return entryOf(language).name; }

int tokenId(Language language) { return entryOf(language).token; }

std::vector<int> promptSequence(Language language) {
    using T = CohereAsrConfig::SpecialTokens;
    // The language token fills two neighbouring slots: for French, 69 stands at indices 4 and 5 of
    // the ten prompt tokens.
    const int token = tokenId(language);
    return {T::wordBoundary, T::startOfContext, T::startToken, T::emoUndefined, token, token,
            T::pnc,          T::noitn,          T::notimestamp, T::nodiarize};
}

// MARK: - Error

std::string CohereAsrError::description() const {
    switch (kind_) {
        case Kind::modelNotFound: return "Model not found: " + detail_;
        case Kind::encodingFailed: return "Encoding failed: " + detail_;
        case Kind::decodingFailed: return "Decoding failed: " + detail_;
        case Kind::invalidInput: return "Invalid input: " + detail_;
        case Kind::generationFailed: return "Generation failed: " + detail_;
    }
    // Reached only for a kind outside the enumerators; the detail is then given without a prefix.
    return detail_;
}

// MARK: - Mel front end

CohereMelSpectrogram::CohereMelSpectrogram(Config config) : config_(config) {
    // The hop divides sample counts in validFrameCount and compute, so zero has to be stopped at
    // construction.
    if (config_.hopLength <= 0) {
        const std::string message =
            "CohereMelSpectrogram needs a positive hopLength, got " + std::to_string(config_.hopLength);
        VELMORA_FATAL(message.c_str());
    }
    // nFFT_ is doubled until the window fits: from a start of 256, a winLength of 400 takes one
    // doubling to 512. The bound ends the loop before the doubling could overflow.
    constexpr std::int64_t largest = std::int64_t{1} << 40;
    while (nFFT_ < config_.winLength && nFFT_ < largest) nFFT_ *= 2;
    fftSetup_ = platform::dsp::ComplexFFTFloat::make(static_cast<std::size_t>(nFFT_));
    // compute uses the setup without a check, so a pipeline must not come into being without one.
    if (!fftSetup_) {
        const std::string message = "vDSP.FFT setup failed for n=" + std::to_string(nFFT_);
        VELMORA_FATAL(message.c_str());
    }

    // A symmetric Hann window, centred in the frame.
    const std::int64_t length = std::max<std::int64_t>(config_.winLength, 0);
    paddedWindow_.assign(static_cast<std::size_t>(nFFT_), 0.0f);
    // With nFFT_ 512 and a window of 400 the offset is 56, which leaves 56 zeros on either side.
    const std::int64_t offset = (nFFT_ - length) / 2;
    constexpr float twoPi = 6.28318530717958647692f;
    for (std::int64_t n = 0; n < length; ++n) {
        // Dividing by length - 1 brings both ends of the window to zero. A window of one sample
        // would make that divisor zero, so it gets its value directly.
        const float value =
            length == 1 ? 0.0f
                        : 0.5f * (1.0f - std::cos(twoPi * static_cast<float>(n) / static_cast<float>(length - 1)));
        paddedWindow_[static_cast<std::size_t>(offset + n)] = value;
    }
    melFilter_ = slaneyMelFilter(config_.sampleRate, nFFT_, config_.nMels, config_.fMin, config_.fMax);
}

std::vector<std::vector<float>> CohereMelSpectrogram::slaneyMelFilter(std::int64_t sampleRate, std::int64_t nFFT,
                                                                      std::int64_t nMels, float fMin, float fMax) {
    // The spectrum of a real signal mirrors itself above half the sample rate, so nFFT / 2 + 1
    // bins are enough: 257 for 512.
    const std::size_t bins = static_cast<std::size_t>(nFFT / 2 + 1);
    const std::size_t bands = static_cast<std::size_t>(std::max<std::int64_t>(nMels, 0));
    std::vector<float> freq(bins);
    for (std::size_t k = 0; k < bins; ++k) {
        freq[k] = static_cast<float>(sampleRate) * static_cast<float>(k) / static_cast<float>(nFFT);
    }
    // The scale is linear up to 1000 Hz, which is mel 15, and logarithmic above it; the two
    // branches meet there. 2000 Hz gives 15 + ln 2 / 0.068751775, about 25.08.
    constexpr float logStep = 0.068751775f;
    constexpr float linearStep = 66.666664f;
    auto hzToMel = [&](float f) { return f >= 1000.0f ? 15.0f + std::log(f / 1000.0f) / logStep : f / linearStep; };
    auto melToHz = [&](float m) { return m >= 15.0f ? 1000.0f * std::exp((m - 15.0f) * logStep) : m * linearStep; };
    const float melMin = hzToMel(fMin);
    const float melMax = hzToMel(fMax);
    // Two points more than bands, evenly spaced in mel. Band b rises from point b to b + 1 and
    // falls to b + 2, so neighbouring bands overlap.
    std::vector<float> hz(bands + 2);
    for (std::size_t j = 0; j < bands + 2; ++j) {
        const float point = melMin + static_cast<float>(j) * (melMax - melMin) / static_cast<float>(bands + 1);
        hz[j] = melToHz(point);
    }
    std::vector<std::vector<float>> filter(bands, std::vector<float>(bins, 0.0f));
    for (std::size_t b = 0; b < bands; ++b) {
        const float lower = hz[b];
        const float centre = hz[b + 1];
        const float upper = hz[b + 2];
        const float width = upper - lower;
        // A triangle of height 2 / width has area 1, which keeps wide high bands from outweighing
        // narrow low ones. A width near zero takes a fixed value in place of a division by almost
        // nothing.
        const float norm = width <= 1e-10f ? 2e10f : 2.0f / width;
        for (std::size_t k = 0; k < bins; ++k) {
            const float f = freq[k];
            float weight = 0.0f;
            // With points 100, 200 and 300 Hz, a bin at 150 Hz has weight 0.5 and norm 0.01, which
            // stores 0.005. The lower bounds of 1e-10 below cover points that coincide.
            if (f < lower || f > upper) {
                weight = 0.0f;
            } else if (f <= centre) {
                weight = (f - lower) / std::max(centre - lower, 1e-10f);
            } else {
                weight = (upper - f) / std::max(upper - centre, 1e-10f);
            }
            filter[b][k] = weight * norm;
        }
    }
    return filter;
}

std::int64_t CohereMelSpectrogram::validFrameCount(std::int64_t samples) const {
    // Counts whole hops only: 16000 samples at a hop of 160 give 100 valid frames, and 159 samples
    // give none. A negative count is taken as zero.
    return std::max<std::int64_t>(samples, 0) / config_.hopLength;
}

CohereMelSpectrogram::Output CohereMelSpectrogram::compute(std::span<const float> audio) const {
    const std::int64_t n = static_cast<std::int64_t>(audio.size());
    // Pre-emphasis.
    std::vector<float> emphasised(audio.begin(), audio.end());
    // The first sample has no predecessor and stays as it is. The loop reads from audio and not
    // from the copy it rewrites, so each result uses the original neighbour.
    if (config_.preemph != 0.0f && n >= 2) {
        for (std::int64_t i = n - 1; i >= 1; --i) {
            emphasised[static_cast<std::size_t>(i)] =
                audio[static_cast<std::size_t>(i)] - config_.preemph * audio[static_cast<std::size_t>(i - 1)];
        }
    }

    // Half a transform of padding on each side centres frame t on sample t * hopLength. With an
    // even nFFT_ the frame count is n / hopLength + 1: 16000 samples at a hop of 160 give 101
    // frames, and empty audio still gives one.
    const std::int64_t half = nFFT_ / 2;
    const std::int64_t padded = n + 2 * half;
    const std::int64_t frames = (padded - nFFT_) / config_.hopLength + 1;
    const std::size_t bins = static_cast<std::size_t>(half + 1);
    const std::size_t bands = melFilter_.size();

    // The support of every band: the weights outside it are zero.
    std::vector<std::pair<std::size_t, std::size_t>> support(bands, {0, 0});
    // Found once per call so that the sum for each frame can skip zero weights. A row of zeros
    // ends with first and last both equal to bins, an empty range whose energy is 0.
    for (std::size_t b = 0; b < bands; ++b) {
        const auto& row = melFilter_[b];
        std::size_t first = 0;
        while (first < bins && row[first] == 0.0f) ++first;
        std::size_t last = bins;
        while (last > first && row[last - 1] == 0.0f) --last;
        support[b] = {first, last};
    }

    Output output;
    output.mel.assign(bands, std::vector<float>(static_cast<std::size_t>(frames), 0.0f));
    std::vector<std::complex<float>> buffer(static_cast<std::size_t>(nFFT_));
    std::vector<float> spectrum(bins);
    const float power = config_.magPower;
    for (std::int64_t t = 0; t < frames; ++t) {
        // Samples outside the padded signal read as zero.
        const std::int64_t start = t * config_.hopLength - half;
        // Frame 0 starts at -half: with nFFT_ 512 its first 256 values are padding, and sample 0
        // falls on j = 256, the middle of the window.
        for (std::int64_t j = 0; j < nFFT_; ++j) {
            const std::int64_t source = start + j;
            const float sample = source >= 0 && source < n ? emphasised[static_cast<std::size_t>(source)] : 0.0f;
            buffer[static_cast<std::size_t>(j)] = {sample * paddedWindow_[static_cast<std::size_t>(j)], 0.0f};
        }
        // The transform overwrites its input, which is why the whole buffer is refilled for each
        // frame.
        fftSetup_->forward(buffer.data(), buffer.data());
        for (std::size_t k = 0; k < bins; ++k) {
            const std::complex<float> value = buffer[k];
            // For real input the first and the half-rate bin have no imaginary part, so whatever
            // stands there is rounding error and is left out.
            const bool edge = k == 0 || static_cast<std::int64_t>(k) == half;
            const float magnitude =
                edge ? std::fabs(value.real()) : std::sqrt(value.real() * value.real() + value.imag() * value.imag());
            spectrum[k] = power == 2.0f ? magnitude * magnitude
                          : power == 1.0f ? magnitude
                                          : std::pow(magnitude, power);
        }
        for (std::size_t b = 0; b < bands; ++b) {
            const auto& row = melFilter_[b];
            float energy = 0.0f;
            for (std::size_t k = support[b].first; k < support[b].second; ++k) energy += row[k] * spectrum[k];
            // With a positive guard a silent band gives log(logZeroGuard), not minus infinity,
            // which would spoil the mean of its row.
            output.mel[b][static_cast<std::size_t>(t)] = std::log(config_.logZeroGuard + energy);
        }
    }

    const std::int64_t valid = validFrameCount(n);
    // For an even nFFT_ the valid count is one less than the frame count; the minimum keeps the
    // loops below inside the rows in other cases.
    const std::size_t normalised = static_cast<std::size_t>(std::min(valid, frames));
    // The variance divides by valid - 1, so a single valid frame cannot be normalised and keeps
    // its log energies.
    if (valid > 1) {
        for (auto& row : output.mel) {
            float sum = 0.0f;
            for (std::size_t t = 0; t < normalised; ++t) sum += row[t];
            const float mean = sum / static_cast<float>(valid);
            float squares = 0.0f;
            for (std::size_t t = 0; t < normalised; ++t) {
                const float d = row[t] - mean;
                squares += d * d;
            }
            // Each band is normalised on its own. Values 1 and 3 have mean 2 and deviation 1.414,
            // and become about -0.707 and 0.707 when cmvnEpsilon is tiny.
            float deviation = std::sqrt(squares / static_cast<float>(valid - 1));
            if (!std::isfinite(deviation)) deviation = 0.0f;
            // A constant band has deviation 0; cmvnEpsilon, if positive, then stands alone as the
            // divisor and prevents a division by zero.
            const float divisor = config_.cmvnEpsilon + deviation;
            for (std::size_t t = 0; t < normalised; ++t) row[t] = (row[t] - mean) / divisor;
        }
    }
    // Frames after the valid ones are cleared and so look the same as the zeros padOrTruncate
    // appends. For 16000 samples at a hop of 160, that is frame 100.
    for (auto& row : output.mel) std::fill(row.begin() + static_cast<std::ptrdiff_t>(normalised), row.end(), 0.0f);
    output.validFrames = valid;
    return output;
}

std::pair<std::vector<std::vector<float>>, std::int64_t> CohereMelSpectrogram::padOrTruncate(
    std::vector<std::vector<float>> mel, std::int64_t validFrames, std::int64_t fixedFrames) {
    // Without bands the length is 0, which transcribeWindowUnlocked turns into its invalid-input
    // error.
    if (mel.empty()) return {std::move(mel), 0};
    const std::size_t fixed = static_cast<std::size_t>(std::max<std::int64_t>(fixedFrames, 0));
    // Only the first row is measured, so the rows must be equally long, as compute makes them.
    if (mel.front().size() != fixed) {
        for (auto& row : mel) row.resize(fixed, 0.0f);
    }
    // The length is that of real audio, not of the padding: with 3500 fixed frames, 1200 valid
    // frames stay 1200 and 4000 become 3500.
    return {std::move(mel), std::min(fixedFrames, validFrames)};
}

// MARK: - Pipeline

namespace {

constexpr std::int64_t kFixedFrames = 3500;
// The encoder's frame count for a full input of kFixedFrames mel frames; encoderValidFrames uses
// the ratio of the two to scale shorter lengths.
constexpr std::int64_t kEncoderFrames = 438;
constexpr std::size_t kWindowSamples = static_cast<std::size_t>(CohereAsrConfig::maxSamples);
// Neighbouring windows share 80000 samples, so speech cut at the end of one window is heard again
// in the next.
constexpr std::size_t kWindowHop = kWindowSamples - 80000;
// Marks a closed mask position, with 0 for an open one. It has to stay within the float16 range,
// which ends at 65504, because fillMasked may store it as a half.
constexpr float kMasked = -10000.0f;

std::unordered_map<std::int64_t, std::string> loadVocabulary(const fs::path& vocabDir) {
    const std::string bytes = platform::files::readContents(vocabDir / ModelNames::CohereTranscribe::vocab);
    const platform::json::Json root = platform::json::parse(bytes);
    if (!root.is_object()) throw CohereAsrError::modelNotFound("Invalid vocab.json format");
    // All values are checked before the map is built, so one entry that is not a string rejects
    // the whole file.
    for (const auto& item : root.items()) {
        if (!item.value().is_string()) throw CohereAsrError::modelNotFound("Invalid vocab.json format");
    }
    // Keys that do not parse as integers are skipped without an error, so the map can be smaller
    // than the file.
    std::unordered_map<std::int64_t, std::string> vocabulary;
    for (const auto& item : root.items()) {
        // Keys are read in file order, so of two spellings of one id ("7", "+7") the later wins.
        if (const auto id = platform::numbers::parseInt(item.key())) {
            vocabulary[*id] = item.value().get<std::string>();
        }
    }
    logger().info("Loaded vocabulary with " + std::to_string(vocabulary.size()) + " tokens");
    return vocabulary;
}

/// Elements [from, to) of a mask set to `value`.
void fillMasked(MLMultiArray& array, std::int64_t from, std::int64_t to, float value) {
    // Callers may pass an empty range, as when no encoder frame is padding.
    if (from >= to) return;
    // Element i lies at pointer + i only in contiguous memory, so the direct fills are limited to
    // that case. Halves are written as their bit pattern; other types and layouts go through
    // setValue.
    if (array.isContiguous() && array.dataType() == MLMultiArrayDataType::float16) {
        std::fill(array.data<std::uint16_t>() + from, array.data<std::uint16_t>() + to,
                  platform::dsp::floatToHalf(value));
    } else if (array.isContiguous() && array.dataType() == MLMultiArrayDataType::float32) {
        std::fill(array.data<float>() + from, array.data<float>() + to, value);
    } else {
        for (std::int64_t i = from; i < to; ++i) array.setValue(i, static_cast<double>(value));
    }
}

}  // namespace

std::string CoherePipeline::compiledFileName(DecoderVariant variant) {
    return std::string(variant == DecoderVariant::v2
                           ? ModelNames::CohereTranscribe::decoderCacheExternalV2CompiledFile
                           : ModelNames::CohereTranscribe::decoderCacheExternalCompiledFile);
}

// A v2 decoder gets a self-attention mask of full length at each step, a v1 decoder one that grows
// with the step. A wrong answer here would give the decoder a mask of the wrong shape.
bool CoherePipeline::usesStaticSelfMask(DecoderVariant variant) { return variant == DecoderVariant::v2; }

std::string_view CoherePipeline::rawValue(DecoderVariant variant) { return variant == DecoderVariant::v2 ? "v2" : "v1"; }

CoherePipeline::CoherePipeline(std::shared_ptr<const CohereMelSpectrogram> mel) : melExtractor_(std::move(mel)) {
    VELMORA_PRECONDITION(melExtractor_ != nullptr, "CoherePipeline needs a mel front end");
}

CoherePipeline::LoadedModels CoherePipeline::loadModels(const fs::path& encoderDir, const fs::path& decoderDir,
                                                        const fs::path& vocabDir, DecoderVariant decoderVariant,
                                                        coreml::MLComputeUnits computeUnits) {
    const auto configuration = ModelFolder::configurationFor(computeUnits);
    const fs::path encoderPath = encoderDir / ModelNames::CohereTranscribe::encoderCompiledFile;
    const fs::path decoderPath = decoderDir / compiledFileName(decoderVariant);
    // With an error code, exists does not throw: a path that cannot be examined is reported as a
    // missing decoder.
    std::error_code error;
    if (!fs::exists(decoderPath, error)) {
        throw CohereAsrError::modelNotFound("Decoder not found at " + decoderPath.string() +
                                            " (variant: " + std::string(rawValue(decoderVariant)) + ").");
    }
    logger().info("Loading encoder from " + encoderPath.string());
    LoadedModels models;
    models.encoder = coreml::MLModel::load(encoderPath, configuration);
    logger().info("Loading decoder from " + decoderPath.string());
    models.decoder = coreml::MLModel::load(decoderPath, configuration);
    // The decoder loop passes the caches as inputs. Testing for the first one here makes an
    // unsuitable decoder fail at load and not in the middle of a transcription.
    if (!models.decoder->modelDescription().input("k_cache_0")) {
        throw CohereAsrError::decodingFailed("Decoder at " + decoderPath.string() +
                                             " is not cache-external (missing k_cache_0).");
    }
    models.vocabulary = loadVocabulary(vocabDir);
    models.decoderVariant = decoderVariant;
    return models;
}

std::vector<CoherePipeline::Window> CoherePipeline::windowPlan(std::size_t sampleCount) {
    // Short and empty audio make one window, so transcribeLong treats them as transcribe does.
    if (sampleCount <= kWindowSamples) return {Window{0, sampleCount}};
    std::vector<Window> windows;
    for (std::size_t start = 0;; start += kWindowHop) {
        windows.push_back(Window{start, std::min(sampleCount, start + kWindowSamples)});
        // For W = kWindowSamples, W + 1 samples give [0, W) and [W - 80000, W + 1). A later window
        // always has more than 80000 samples, so no tiny remainder reaches the encoder.
        if (start + kWindowSamples >= sampleCount) break;
    }
    return windows;
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribe(std::span<const float> audio, const LoadedModels& models,
                                                               Language language, std::int64_t maxNewTokens,
                                                               float repetitionPenalty, std::int64_t noRepeatNgram) {
    std::lock_guard lock(mutex_);
    // Read after the lock is taken, so time spent waiting for another transcription does not count
    // towards totalSeconds.
    const auto start = std::chrono::steady_clock::now();
    // Nothing is cut at this point: the mel covers all samples, including its mean and deviation,
    // and padOrTruncate then keeps the first 3500 frames.
    if (audio.size() > kWindowSamples) {
        logger().warning("transcribe decodes only the first 35 s of " + std::to_string(audio.size()) +
                         " samples; use transcribeLong for longer audio");
    }
    WindowTokens window =
        transcribeWindowUnlocked(audio, models, language, maxNewTokens, repetitionPenalty, noRepeatNgram);
    TranscriptionResult result;
    // The text must be made before the next line moves the tokens away.
    result.text = convertTokensToText(window.tokens, models.vocabulary);
    result.tokenIds = std::move(window.tokens);
    result.encoderSeconds = window.encoderSeconds;
    result.decoderSeconds = window.decoderSeconds;
    result.totalSeconds = secondsSince(start);
    return result;
}

CoherePipeline::TranscriptionResult CoherePipeline::transcribeLong(std::span<const float> audio,
                                                                   const LoadedModels& models, Language language,
                                                                   std::int64_t maxNewTokens, float repetitionPenalty,
                                                                   std::int64_t noRepeatNgram) {
    std::lock_guard lock(mutex_);
    const auto start = std::chrono::steady_clock::now();
    TranscriptionResult result;
    for (const Window& window : windowPlan(audio.size())) {
        // An exception from any window ends the whole call, and the tokens of earlier windows are
        // lost with it.
        WindowTokens tokens = transcribeWindowUnlocked(audio.subspan(window.start, window.end - window.start), models,
                                                       language, maxNewTokens, repetitionPenalty, noRepeatNgram);
        result.encoderSeconds += tokens.encoderSeconds;
        result.decoderSeconds += tokens.decoderSeconds;
        // Merging ids before making text lets the repeated overlap be matched token by token, and
        // keeps byte pieces on both sides of a seam in one conversion.
        result.tokenIds = ostrelline::mergeTokenStreams(result.tokenIds, tokens.tokens, 32, 4);
    }
    result.text = convertTokensToText(result.tokenIds, models.vocabulary);
    result.totalSeconds = secondsSince(start);
    return result;
}

CoherePipeline::WindowTokens CoherePipeline::transcribeWindowUnlocked(std::span<const float> audio,
                                                                      const LoadedModels& models, Language language,
                                                                      std::int64_t maxNewTokens,
                                                                      float repetitionPenalty,
                                                                      std::int64_t noRepeatNgram) const {
    CohereMelSpectrogram::Output mel = melExtractor_->compute(audio);
    auto [paddedMel, featureLength] =
        CohereMelSpectrogram::padOrTruncate(std::move(mel.mel), mel.validFrames, kFixedFrames);
    // Happens when the audio is shorter than one hop, empty audio included.
    if (featureLength < 1) throw CohereAsrError::invalidInput("Audio too short to extract mel features");
    // runEncoder copies exactly numMelBins rows and would read past the end with fewer. Additional
    // rows would be ignored.
    if (paddedMel.size() < static_cast<std::size_t>(CohereAsrConfig::numMelBins)) {
        throw CohereAsrError::invalidInput("The mel front end gives " + std::to_string(paddedMel.size()) +
                                           " bands; the encoder takes 128");
    }

    WindowTokens window;
    const auto encoderStart = std::chrono::steady_clock::now();
    const EncodedWindow encoded = runEncoder(paddedMel, featureLength, *models.encoder);
    window.encoderSeconds = secondsSince(encoderStart);

    const auto decoderStart = std::chrono::steady_clock::now();
    window.tokens = decodeCacheExternal(encoded.hidden, encoded.encoderValidFrames, language, maxNewTokens,
                                        repetitionPenalty, noRepeatNgram, *models.decoder,
                                        usesStaticSelfMask(models.decoderVariant));
    window.decoderSeconds = secondsSince(decoderStart);
    return window;
}

CoherePipeline::EncodedWindow CoherePipeline::runEncoder(const std::vector<std::vector<float>>& paddedMel,
                                                         std::int64_t featureLength, coreml::MLModel& encoder) {
    constexpr std::size_t bands = static_cast<std::size_t>(CohereAsrConfig::numMelBins);
    constexpr std::size_t frames = static_cast<std::size_t>(kFixedFrames);
    auto features = MLMultiArray::make({1, CohereAsrConfig::numMelBins, kFixedFrames}, MLMultiArrayDataType::float32);
    float* out = features->data<float>();
    for (std::size_t b = 0; b < bands; ++b) {
        // Band b starts at b * 3500. The copy reads 3500 values per row, which padOrTruncate has
        // made sure of.
        std::copy_n(paddedMel[b].begin(), frames, out + b * frames);
    }
    const coreml::MLDictionaryFeatureProvider inputs{{"input_features", features},
                                                     {"feature_length", ModelArrays::int32Scalar(featureLength, {1})}};
    const auto output = encoder.prediction(inputs);
    auto hidden = output->multiArrayValue("hidden_states");
    if (!hidden) throw CohereAsrError::encodingFailed("Encoder output missing 'hidden_states'");
    // The sequence length is read from axis 1 below, so an output of lower rank has to be refused
    // first.
    if (hidden->rank() < 2) {
        throw CohereAsrError::encodingFailed("Encoder output 'hidden_states' has no sequence axis: " +
                                             MLMultiArray::shapeText(hidden->shape()));
    }
    const std::int64_t sequence = hidden->shape()[1];
    return EncodedWindow{hidden, encoderValidFrames(featureLength, sequence, kFixedFrames, kEncoderFrames)};
}

std::int64_t CoherePipeline::encoderValidFrames(std::int64_t featureLength, std::int64_t encoderSeqLen,
                                                std::int64_t melFrames, std::int64_t encoderFrames) {
    // 1000 mel frames give 1000 * 438 / 3500 = 125.14, rounded up to 126 so that a partly filled
    // last frame still counts.
    const double frames = std::ceil(static_cast<double>(featureLength) * static_cast<double>(encoderFrames) /
                                    static_cast<double>(melFrames));
    const double capped = std::min(static_cast<double>(encoderSeqLen), frames);
    // At least one encoder frame stays open, since otherwise the cross-attention mask would close
    // every position.
    if (!(capped >= 1.0)) return 1;
    return static_cast<std::int64_t>(capped);
}

std::optional<std::uint8_t> CoherePipeline::parseByteFallback(std::string_view piece) {
    // Accepts exactly six characters such as "<0xE2>", whose digits give 14 * 16 + 2 = 226.
    // Anything else is taken as ordinary text by the caller.
    if (piece.size() != 6 || piece.substr(0, 3) != "<0x" || piece.back() != '>') return std::nullopt;
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    const int high = digit(piece[3]);
    const int low = digit(piece[4]);
    if (high < 0 || low < 0) return std::nullopt;
    return static_cast<std::uint8_t>(high * 16 + low);
}

std::string CoherePipeline::convertTokensToText(const std::vector<int>& tokens,
                                                const std::unordered_map<std::int64_t, std::string>& vocabulary) {
    if (tokens.empty()) return "";
    std::string text;
    // Holds raw bytes until their run ends. A character may be spread over several byte tokens, as
    // <0xC3> and <0xA9> are for U+00E9, and checking each byte alone would find invalid UTF-8.
    std::string pending;
    auto flush = [&] {
        if (pending.empty()) return;
        text += platform::text::validUTF8(pending);
        pending.clear();
    };
    for (const int id : tokens) {
        // Control ids are dropped before any flush, so one that stands between two byte tokens
        // does not break up their character.
        if (id >= CohereAsrConfig::SpecialTokens::unkToken && id <= CohereAsrConfig::SpecialTokens::startToken) {
            continue;
        }
        const auto it = vocabulary.find(id);
        if (it == vocabulary.end() || it->second.empty()) continue;
        const std::string& piece = it->second;
        // Catches markers whose ids lie outside the range tested above.
        if (piece.starts_with("<|")) continue;
        if (const auto byte = parseByteFallback(piece)) {
            pending.push_back(static_cast<char>(*byte));
            continue;
        }
        // Pending bytes come before this piece in the token order, so they must be written first.
        flush();
        text += piece;
    }
    flush();
    // U+2581 marks the start of a word; it becomes a space after joining, and the trim removes the
    // one before the first word.
    return platform::text::trimmingWhitespace(platform::text::replacingOccurrences(text, "\u2581", " "));
}

std::vector<int> CoherePipeline::mergeTokenStreams(const std::vector<int>& prefix, const std::vector<int>& suffix,
                                                   int windowTokens, int minMatch) {
    return ostrelline::mergeTokenStreams(prefix, suffix, windowTokens, minMatch);
}

// MARK: - Decoder loop

void CoherePipeline::zeroFill(MLMultiArray& array) {
    // Zero is all zero bits in these three types, so the bytes can be cleared directly. Other
    // types and arrays with gaps are set element by element.
    const bool plain = array.dataType() == MLMultiArrayDataType::float16 ||
                       array.dataType() == MLMultiArrayDataType::float32 ||
                       array.dataType() == MLMultiArrayDataType::int32;
    if (plain && array.isContiguous()) {
        // An empty array may have no storage, and memset must not be given a null pointer even for
        // zero bytes.
        if (array.count() > 0) {
            std::memset(array.dataPointer(), 0,
                        static_cast<std::size_t>(array.count()) * coreml::elementSize(array.dataType()));
        }
        return;
    }
    for (std::int64_t i = 0; i < array.count(); ++i) array.setValue(i, 0.0);
}

std::shared_ptr<MLMultiArray> CoherePipeline::buildCrossAttentionMask(std::int64_t encoderSeqLen,
                                                                      std::int64_t encoderValid,
                                                                      MLMultiArrayDataType dtype) {
    auto mask = MLMultiArray::make({1, 1, 1, encoderSeqLen}, dtype);
    zeroFill(*mask);
    // Clamped so that the fill stays inside the mask. With 438 positions and 126 valid ones, 0 to
    // 125 are open and the other 312 are closed.
    const std::int64_t open = std::max<std::int64_t>(std::min(encoderValid, encoderSeqLen), 0);
    fillMasked(*mask, open, encoderSeqLen, kMasked);
    return mask;
}

std::shared_ptr<MLMultiArray> CoherePipeline::buildSelfAttentionMask(std::int64_t step, bool useStatic,
                                                                     MLMultiArrayDataType dtype) {
    // The growing mask needs no closed positions: at step s it has s + 1 entries, exactly the
    // tokens fed so far.
    if (!useStatic) {
        auto mask = MLMultiArray::make({1, 1, 1, step + 1}, dtype);
        zeroFill(*mask);
        return mask;
    }
    auto mask = MLMultiArray::make({1, 1, 1, CohereAsrConfig::maxSeqLen}, dtype);
    zeroFill(*mask);
    // At step 3 positions 0 to 3 are open and the rest closed, which hides cache slots that have
    // not been filled yet.
    fillMasked(*mask, std::max<std::int64_t>(step + 1, 0), CohereAsrConfig::maxSeqLen, kMasked);
    return mask;
}

std::vector<float> CoherePipeline::copyLogitsFloat32(const MLMultiArray& array) {
    const std::size_t count = static_cast<std::size_t>(array.count());
    // Both fast paths give a packed copy that the penalties may change without touching the
    // model's output; halves are widened on the way.
    if (array.isContiguous() && array.dataType() == MLMultiArrayDataType::float16) {
        std::vector<float> scores(count);
        platform::dsp::halfToFloat(array.data<const std::uint16_t>(), scores.data(), count);
        return scores;
    }
    if (array.isContiguous() && array.dataType() == MLMultiArrayDataType::float32) {
        const float* values = array.data<const float>();
        return std::vector<float>(values, values + count);
    }
    return array.toFloats();
}

void CoherePipeline::applyRepetitionPenalty(std::vector<float>& scores, const std::vector<int>& history,
                                            float penalty) {
    if (penalty == 1.0f || history.empty()) return;
    // An id is penalised once, however often it occurs in the history; without this the penalty
    // would compound with each repetition.
    std::vector<bool> done(scores.size(), false);
    for (const int id : history) {
        if (id < 0 || static_cast<std::size_t>(id) >= scores.size() || done[static_cast<std::size_t>(id)]) continue;
        done[static_cast<std::size_t>(id)] = true;
        float& value = scores[static_cast<std::size_t>(id)];
        // Both branches lower the score: with a penalty of 2, 4 becomes 2 and -4 becomes -8.
        // Dividing a negative score would raise it.
        value = value >= 0.0f ? value / penalty : value * penalty;
    }
}

void CoherePipeline::applyNoRepeatNgram(std::vector<float>& scores, const std::vector<int>& history, std::int64_t n) {
    const std::int64_t length = static_cast<std::int64_t>(history.size());
    // An n below 1 turns the rule off, and a history shorter than n - 1 has no context to compare.
    if (n < 1 || length < n - 1) return;
    auto ban = [&](int id) {
        if (id >= 0 && static_cast<std::size_t>(id) < scores.size()) scores[static_cast<std::size_t>(id)] = -1e9f;
    };
    // With n = 1 no id may occur twice, and as the history includes the prompt, its tokens are
    // banned too.
    if (n == 1) {
        for (const int id : history) ban(id);
        return;
    }
    const std::int64_t context = n - 1;
    const int* prefix = history.data() + (length - context);
    // Bans each id that once followed the current last n - 1 tokens. With n = 3 and history 5 6 7
    // 5 6 the context is 5 6; it matches at j = 0, so 7 is banned. The bound leaves out the
    // context itself, which nothing follows yet.
    for (std::int64_t j = 0; j + n <= length; ++j) {
        if (std::equal(prefix, prefix + context, history.data() + j)) ban(history[static_cast<std::size_t>(j + context)]);
    }
}

std::vector<int> CoherePipeline::decodeCacheExternal(const std::shared_ptr<MLMultiArray>& encoderHidden,
                                                     std::int64_t encoderValidFrames, Language language,
                                                     std::int64_t maxNewTokens, float repetitionPenalty,
                                                     std::int64_t noRepeatNgram, coreml::MLModel& decoder,
                                                     bool useStaticSelfMask) {
    constexpr std::int64_t layers = CohereAsrConfig::numDecoderLayers;
    // Used when the model does not declare a type. Caches and both masks share the type, so one
    // wrong choice would affect them all.
    MLMultiArrayDataType cacheType = MLMultiArrayDataType::float16;
    if (const auto* input = decoder.modelDescription().input("k_cache_0");
        input && input->type == coreml::MLFeatureType::multiArray && input->multiArrayConstraint) {
        cacheType = input->multiArrayConstraint->dataType;
    }

    const std::vector<std::int64_t> cacheShape{1, CohereAsrConfig::numDecoderHeads, CohereAsrConfig::maxSeqLen,
                                               CohereAsrConfig::headDim};
    std::vector<std::shared_ptr<MLMultiArray>> keys(layers);
    std::vector<std::shared_ptr<MLMultiArray>> values(layers);
    // The caches are made anew and zeroed for each window, so nothing heard in one window
    // influences the next.
    for (std::int64_t i = 0; i < layers; ++i) {
        keys[static_cast<std::size_t>(i)] = MLMultiArray::make(cacheShape, cacheType);
        values[static_cast<std::size_t>(i)] = MLMultiArray::make(cacheShape, cacheType);
        zeroFill(*keys[static_cast<std::size_t>(i)]);
        zeroFill(*values[static_cast<std::size_t>(i)]);
    }
    const std::int64_t sequence = encoderHidden->rank() > 1 ? encoderHidden->shape()[1] : 0;
    const auto crossMask = buildCrossAttentionMask(sequence, encoderValidFrames, cacheType);

    const std::vector<int> prompt = promptSequence(language);
    const std::int64_t promptLength = static_cast<std::int64_t>(prompt.size());
    // Clamped to 0 ... 108: a budget below -10 gives no steps instead of a run past the caches.
    const std::int64_t budget = std::clamp<std::int64_t>(maxNewTokens, -promptLength, CohereAsrConfig::maxSeqLen);
    // Prompt steps count too: a maxNewTokens of 50 gives 10 + 50 = 60 steps, and 200 is held at
    // 108, the number of cache positions.
    const std::int64_t maxSteps = std::min(promptLength + budget, CohereAsrConfig::maxSeqLen);
    if (maxSteps <= 0) return {};

    std::vector<std::string> keyNames, valueNames, keyOutputs, valueOutputs;
    for (std::int64_t i = 0; i < layers; ++i) {
        const std::string layer = std::to_string(i);
        keyNames.push_back("k_cache_" + layer);
        valueNames.push_back("v_cache_" + layer);
        keyOutputs.push_back("k_cache_" + layer + "_out");
        valueOutputs.push_back("v_cache_" + layer + "_out");
    }

    std::vector<int> history;
    std::vector<int> output;
    int token = prompt[0];
    // One loop serves prompt and generation: each step feeds one token at position s and receives
    // the updated caches. The exits are the end token, the step limit and exceptions.
    for (std::int64_t s = 0;; ++s) {
        coreml::MLDictionaryFeatureProvider inputs{
            {"input_id", ModelArrays::int32Scalar(token, {1, 1})},
            {"position_id", ModelArrays::int32Scalar(s, {1, 1})},
            {"encoder_hidden_states", encoderHidden},
            {"cross_attention_mask", crossMask},
            {"attention_mask", buildSelfAttentionMask(s, useStaticSelfMask, cacheType)},
        };
        for (std::size_t i = 0; i < static_cast<std::size_t>(layers); ++i) {
            inputs.set(keyNames[i], keys[i]);
            inputs.set(valueNames[i], values[i]);
        }
        const auto result = decoder.prediction(inputs);
        const auto logits = result->multiArrayValue("logits");
        if (!logits || logits->count() == 0) throw CohereAsrError::decodingFailed("Decoder output missing 'logits'");
        std::vector<float> scores = copyLogitsFloat32(*logits);
        // Added before the penalties, because the n-gram rule needs a context that ends with the
        // token just fed. The history also holds the prompt, which output does not.
        history.push_back(token);
        applyRepetitionPenalty(scores, history, repetitionPenalty);
        applyNoRepeatNgram(scores, history, noRepeatNgram);
        const int next = static_cast<int>(platform::dsp::maxIndex(scores.data(), scores.size()));

        // Predictions made while the prompt is still being fed are ignored: with ten prompt
        // tokens, step 9 gives the first one that counts.
        if (s >= promptLength - 1) {
            if (next == CohereAsrConfig::SpecialTokens::eosToken) return output;
            output.push_back(next);
        }
        for (std::size_t i = 0; i < static_cast<std::size_t>(layers); ++i) {
            auto key = result->multiArrayValue(keyOutputs[i]);
            auto value = result->multiArrayValue(valueOutputs[i]);
            // Going on without an updated cache would make the decoder forget this step, so it is
            // an error.
            if (!key || !value) throw CohereAsrError::decodingFailed("Missing updated cache for layer " + std::to_string(i));
            keys[i] = std::move(key);
            values[i] = std::move(value);
        }
        // Tested before s grows, so position_id stays below maxSteps and therefore inside the
        // caches.
        if (s + 1 >= maxSteps) return output;
        // The prompt takes precedence until it is used up; from then on each prediction is the
        // next input.
        token = s + 1 < promptLength ? prompt[static_cast<std::size_t>(s + 1)] : next;
    }
}

}  // namespace ostrelline
