// Supertonic3 model-set files: the "tts.json" configuration, voice style
// files and the character table "unicode_indexer.json".
#include <string>
#include <vector>

#include "Ostrelline/TTS/Supertonic3/Supertonic3Config.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3UnicodeProcessor.hpp"
#include "Ostrelline/TTS/Supertonic3/Supertonic3VoiceStyle.hpp"
#include "fuzz/FuzzTarget.hpp"

using namespace velmora;

// A configuration that decodes encodes to one that decodes the same.
VELMORA_FUZZ_TARGET(Supertonic3Config) {
    fuzz::acceptErrors([&] {
        const auto config = ostrelline::Supertonic3Config::decode(fuzz::text(input));
        fuzz::expect(config.sampleRate() >= 1 && config.baseChunkSize() >= 1 && config.chunkCompressFactor() >= 1 &&
                         config.latentDim() >= 1,
                     "positive sizes");
        fuzz::expect(ostrelline::Supertonic3Config::decode(config.encode()) == config, "the encoding to read back");
    });
}

// A voice style file: decoded as stored, then loaded as the synthesizer
// takes it (the shapes checked).
VELMORA_FUZZ_TARGET(Supertonic3VoiceStyle) {
    fuzz::acceptErrors([&] {
        const auto data = ostrelline::Supertonic3VoiceStyleData::decode(fuzz::text(input));
        ostrelline::Supertonic3VoiceStyle::flatten(data.styleTtl.data);
        ostrelline::Supertonic3VoiceStyleData::decode(data.encode());
    });
    const auto file = fuzz::writeFile(fuzz::scratchDirectory() / "voice_styles" / "M1.json", fuzz::text(input));
    // (The value count is checked against the dims when the style becomes a tensor.)
    fuzz::acceptErrors([&] { ostrelline::Supertonic3VoiceStyle::load(file); });
}

VELMORA_FUZZ_TARGET(Supertonic3UnicodeIndexer) {
    fuzz::acceptErrors([&] {
        const ostrelline::Supertonic3UnicodeProcessor processor(
            ostrelline::Supertonic3UnicodeProcessor::decodeIndexer(fuzz::text(input)));
        const auto encoded = processor.encode({"Hello, world! 42", "", "\xc3\xa9t\xc3\xa9 \xf0\x9f\x98\x80"},
                                              {"en", "fr", "ko"});
        fuzz::expect(encoded.ids.size() == 3 && encoded.mask.size() == 3, "one row per text");
    });
}
