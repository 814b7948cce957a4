// The Supertonic3 manager: initialisation, chunking of long texts and joining the chunks with silence.
#include "Ostrelline/TTS/Supertonic3/Supertonic3Manager.hpp"

#include <cmath>
#include <functional>
#include <limits>

#include "Ostrelline/TTS/Supertonic3/Supertonic3Constants.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3Error.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3TextChunker.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3UnicodeProcessor.hpp"
#include "Ostrelline/TextFrontEnd/TtsStoreRelease.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/FileContents.hpp"
#include "platform/foundation/Numbers.hpp"
#include "platform/foundation/Text.hpp"

namespace fs = std::filesystem;

namespace ostrelline {

namespace text = platform::text;

namespace {

using Refine = std::function<void(const std::string&, std::vector<std::string>&)>;

/// Greedily joins units with `separator` into pieces that `fits`; a unit that
/// does not fit alone goes to `refine`.
void packToFit(const std::vector<std::string>& units, const std::string& separator,
               const std::function<bool(const std::string&)>& fits, const Refine& refine,
               std::vector<std::string>& out) {
    // Holds the piece being built, which is either empty or already known to fit. With a limit of
    // 5 characters and a blank as separator, the units aa, bb and cc come out as "aa bb" and "cc".
    std::string current;
    const auto flush = [&] {
        // The test keeps empty pieces out of the result, for example when an oversized unit comes
        // first.
        if (!current.empty()) out.push_back(current);
        current.clear();
    };
    for (const std::string& unit : units) {
        if (!fits(unit)) {
            // The pending piece must go out before the refined parts, or the text would change
            // order. The parts go straight to the output and are not joined with the units around
            // them.
            flush();
            refine(unit, out);
            continue;
        }
        const std::string candidate = current.empty() ? unit : current + separator + unit;
        if (fits(candidate)) {
            current = candidate;
        } else {
            flush();
            // The unit passed the check at the top of the loop, so it can start a new piece
            // without another test.
            current = unit;
        }
    }
    flush();
}

// Goes through UTF-32 so that a multi-byte character is never cut inside its UTF-8 bytes.
std::vector<std::string> scalarsOf(const std::string& piece) {
    std::vector<std::string> scalars;
    for (char32_t c : text::toUTF32(piece)) scalars.push_back(text::fromUTF32(std::u32string(1, c)));
    return scalars;
}

}  // namespace

Supertonic3Manager::Supertonic3Manager(std::optional<fs::path> directory, coreml::MLComputeUnits computeUnits,
                                       Supertonic3VectorEstimator vectorEstimator,
                                       Supertonic3Synthesizer::NoiseSource noiseSource)
    : logger_("Supertonic3Manager"),
      directory_(std::move(directory)),
      computeUnits_(computeUnits),
      vectorEstimatorOption_(vectorEstimator),
      noiseSource_(std::move(noiseSource)) {}

std::unique_ptr<Supertonic3Manager> Supertonic3Manager::downloadAndCreate(std::optional<fs::path> cacheDirectory,
                                                                          coreml::MLComputeUnits computeUnits,
                                                                          Supertonic3VectorEstimator vectorEstimator) {
    // If initialize() throws, the exception reaches the caller and the unique pointer destroys the
    // half-ready manager.
    auto manager = std::make_unique<Supertonic3Manager>(std::move(cacheDirectory), computeUnits, vectorEstimator);
    manager->initialize();
    return manager;
}

void Supertonic3Manager::initialize() {
    {
        std::lock_guard lock(mutex_);
        // Only this check holds the mutex; loading runs without it, so isAvailable() and
        // synthesize() need not wait for the models.
        if (synthesizer_) return;
    }
    auto store = std::make_shared<Supertonic3ModelStore>(directory_, computeUnits_, vectorEstimatorOption_);
    store->loadIfNeeded();
    // The path is known only after loadIfNeeded(); asked earlier, the store throws notInitialized.
    const fs::path indexerFile = store->unicodeIndexerURL();
    std::vector<int64_t> indexer;
    try {
        indexer = Supertonic3UnicodeProcessor::decodeIndexer(platform::files::readContents(indexerFile));
    } catch (const platform::Error& error) {
        // Reading and decoding failures of the platform's error type both become one engine error
        // that keeps the original description.
        throw Supertonic3Error::unicodeIndexerLoadFailed(error.description());
    }
    auto synthesizer =
        std::make_shared<const Supertonic3Synthesizer>(store, Supertonic3UnicodeProcessor(std::move(indexer)), noiseSource_);
    {
        std::lock_guard lock(mutex_);
        // Both members change under one lock and only once everything has been built, so no reader
        // sees a store without its synthesizer. The synthesizer received the store pointer before
        // it is moved from here.
        store_ = std::move(store);
        synthesizer_ = std::move(synthesizer);
    }
    logger_.info("Supertonic-3 ready (compute units: " + coreml::computeUnitsName(computeUnits_) + ")");
}

bool Supertonic3Manager::isAvailable() const {
    std::lock_guard lock(mutex_);
    return synthesizer_ != nullptr;
}

int Supertonic3Manager::maxChunkLength(const std::string& language) {
    return Supertonic3Constants::isCJKLanguage(language) ? Supertonic3Constants::maxChunkLengthCJK
                                                         : Supertonic3Constants::maxChunkLengthLatin;
}

std::vector<std::string> Supertonic3Manager::chunks(const std::string& source, const std::string& language) {
    // Measures the processed text against the 128 scalars of the encoder, not the raw text. A
    // chunk within the chunker's limit of 70 or 57 may still grow past it during processing.
    const auto fits = [&](const std::string& piece) {
        return Supertonic3UnicodeProcessor::processedScalarCount(piece, language) <=
               static_cast<std::size_t>(Supertonic3Constants::textTFixed);
    };
    // The last resort accepts a scalar even when it does not fit, since nothing smaller is left;
    // this is what ends the refinement.
    const Refine byScalars = [](const std::string& piece, std::vector<std::string>& out) { out.push_back(piece); };
    // Refers to itself by reference, so it must stay a named local that outlives the calls. A long
    // word is packed by grapheme clusters; a cluster too long by itself comes back here as a
    // single cluster and is then packed by scalars.
    const Refine byCharacters = [&](const std::string& piece, std::vector<std::string>& out) {
        const auto clusters = text::graphemes(piece);
        if (clusters.size() > 1) {
            packToFit(clusters, "", fits, byCharacters, out);
        } else {
            packToFit(scalarsOf(piece), "", fits, byScalars, out);
        }
    };
    std::vector<std::string> pieces;
    for (const std::string& chunk : Supertonic3TextChunker::chunk(source, maxChunkLength(language))) {
        if (fits(chunk)) {
            pieces.push_back(chunk);
            continue;
        }
        // The words are joined again with one blank, so longer runs of whitespace shrink in chunks
        // that take this path. Chunks that fit are passed on untouched.
        packToFit(text::splitWhitespace(chunk), " ", fits, byCharacters, pieces);
    }
    return pieces;
}

Supertonic3Manager::Result Supertonic3Manager::synthesize(const std::string& source, const std::string& language,
                                                          const Supertonic3VoiceStyle& style, int totalSteps,
                                                          float speed, float silenceDuration) {
    std::shared_ptr<const Supertonic3Synthesizer> synthesizer;
    {
        std::lock_guard lock(mutex_);
        // The copied pointer keeps the synthesizer alive for the whole call, even if cleanup()
        // drops the member meanwhile.
        synthesizer = synthesizer_;
    }
    if (!synthesizer) throw Supertonic3Error::notInitialized();
    if (!std::isfinite(silenceDuration) || silenceDuration < 0) {
        throw Supertonic3Error::inferenceFailed(
            "input", "silenceDuration must be a finite number of at least 0 (got " +
                         platform::numbers::describe(silenceDuration) + ")");
    }
    const std::vector<std::string> pieces = chunks(source, language);
    // Also guards the call to front() below, which needs at least one piece.
    if (pieces.empty()) throw Supertonic3Error::emptyText();

    // Uses the rate of the loaded configuration rather than the compile-time constant. At 44100 Hz
    // a silence of 0.05 s is 2205 samples.
    const float silenceSamples = silenceDuration * static_cast<float>(synthesizer->store()->config().sampleRate());
    // The bound has to come before the cast, because converting a float that is out of range to an
    // integer is undefined behaviour.
    if (silenceSamples > static_cast<float>(std::numeric_limits<int32_t>::max())) {
        throw Supertonic3Error::inferenceFailed(
            "input", "silenceDuration " + platform::numbers::describe(silenceDuration) + " is too long");
    }
    const auto silence = static_cast<std::size_t>(silenceSamples);

    // The first chunk is handled outside the loop so that silence goes only between chunks, never
    // before the first or after the last. An exception from any chunk discards the audio gathered
    // so far.
    Result first = synthesizer->infer(pieces.front(), language, style, totalSteps, speed);
    std::vector<float> samples = std::move(first.samples);
    float duration = first.duration;
    for (std::size_t i = 1; i < pieces.size(); ++i) {
        Result next = synthesizer->infer(pieces[i], language, style, totalSteps, speed);
        samples.insert(samples.end(), silence, 0.0f);
        samples.insert(samples.end(), next.samples.begin(), next.samples.end());
        // Adds the silence as requested, not the truncated sample count. Chunks of 1.0, 2.0 and
        // 1.5 s with 0.05 s of silence report 4.6 s.
        duration += next.duration + silenceDuration;
    }
    return Result{std::move(samples), duration};
}

void Supertonic3Manager::cleanup() { releaseStore(mutex_, store_, synthesizer_); }

}  // namespace ostrelline
