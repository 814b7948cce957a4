// Kokoro model-set files: the phoneme vocabulary "vocab.json".
#include <string>

#include "Ostrelline/TTS/Kokoro/KokoroAneVocab.hpp"
#include "fuzz/FuzzTarget.hpp"

using namespace velmora;

// Writes the input out as a vocabulary file, loads it and, if that succeeds, encodes empty, ASCII
// and multi-byte phoneme strings with it, all under one acceptErrors call.
VELMORA_FUZZ_TARGET(KokoroVocab) {
    const auto file = fuzz::writeFile(fuzz::scratchDirectory() / "vocab.json", fuzz::text(input));
    fuzz::acceptErrors([&] {
        const auto vocab = ostrelline::KokoroAneVocab::load(file);
        for (const char* phonemes : {"", "h\xc9\x99l\xcb\x88o\xca\x8a", "a b,!", "e\u0301\u00e9\u310b3"}) {
            vocab.encode(phonemes);
        }
    });
}
