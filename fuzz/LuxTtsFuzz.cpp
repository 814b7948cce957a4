// LuxTTS data files: the G2P lexicon (raw DEFLATE) with its auxiliary JSON
// tables, and the model set's "tokens.txt".
#include <string>

#include "Ostrelline/TTS/LuxTTS/LuxTtsG2p.hpp"
#include "Ostrelline/TTS/LuxTTS/LuxTtsTokenizer.hpp"
#include "fuzz/FuzzTarget.hpp"
#include "platform/foundation/Compression.hpp"

namespace {

using namespace velmora;

const char* const sampleTexts[] = {
    "Hello, the cat can't read NASA's new-york phone. In fact, of course!",
    "I will read it; we'll see 42 FBI dogs at 3:15 \xe2\x80\x94 \xe2\x80\x9cPolish\xe2\x80\x9d polish, McDonald's x-ray.",
    "so... (red) apple? to for at\xe2\x80\x99s AB\xc3\xa7 \xf0\x9f\x98\x80",
};

}  // namespace

// The first byte: 0 the lexicon as text (compressed here), 1 the lexicon as
// stored (compressed); then the lexicon, a NUL and the auxiliary JSON (the
// part after the last NUL). A converter that loads phonemizes a few texts.
VELMORA_FUZZ_TARGET(LuxTtsG2p) {
    if (input.empty()) return;
    const std::string_view rest = fuzz::text(input.subspan(1));
    const std::size_t split = rest.rfind('\0');
    const std::string_view lexicon = split == std::string_view::npos ? rest : rest.substr(0, split);
    const std::string_view aux = split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);
    const auto directory = fuzz::scratchDirectory() / "luxtts";
    const auto lexiconFile = fuzz::writeFile(
        directory / "luxtts_en_us_lexicon.tsv.zz",
        input[0] % 2 == 0 ? platform::compression::deflateRaw(lexicon) : std::string(lexicon));
    const auto auxFile = fuzz::writeFile(directory / "luxtts_en_us_g2p_aux.json", aux);
    fuzz::acceptErrors([&] {
        const ostrelline::LuxTtsG2p g2p(lexiconFile, auxFile);
        for (const char* text : sampleTexts) {
            fuzz::acceptErrors([&] { g2p.phonemize(text); });
        }
    });
}

VELMORA_FUZZ_TARGET(LuxTtsTokens) {
    const auto file = fuzz::writeFile(fuzz::scratchDirectory() / "tokens.txt", fuzz::text(input));
    fuzz::acceptErrors([&] {
        const ostrelline::LuxTtsTokenizer tokenizer(file);
        fuzz::expect(tokenizer.tokenToId().count("_") == 1, "a pad token");
        // The file's own tokens as one phoneme string (an unknown one would
        // be logged on every input), and a token list with unknown ones.
        std::string phonemes;
        for (const auto& [token, id] : tokenizer.tokenToId()) phonemes += token;
        tokenizer.tokenIds(std::string_view(phonemes));
        tokenizer.tokenIds(std::vector<std::string>{"_", "a", "\xc9\x99", ""});
    });
}
