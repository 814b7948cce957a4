// Language models and tokenizer files: the ARPA bigram model, BPE
// tokenizer.json (the CTC tokenizer's too), SentencePiece models and the
// lexicon cache of the speech-synthesis front end, and text normalisation
// grammars.
#include <set>
#include <string>
#include <vector>

#include "Ostrelline/TextFrontEnd/LexiconAssetCache.hpp"
#include "Ostrelline/TextFrontEnd/SentencePieceTokenizer.hpp"
#include "Ostrelline/Vocabulary/ARPALanguageModel.hpp"
#include "Ostrelline/Vocabulary/BpeTokenizer.hpp"
#include "Ostrelline/Vocabulary/CtcTokenizer.hpp"
#include "fst_text_normalizer/Engine.hpp"
#include "fst_text_normalizer/Grammar.hpp"
#include "fuzz/FuzzTarget.hpp"

namespace {

using namespace velmora;

const std::string sampleText = "Hello world, naïve café 42 \xe2\x96\x81 x";

}  // namespace

VELMORA_FUZZ_TARGET(ArpaLanguageModel) {
    const auto file = fuzz::writeFile(fuzz::scratchDirectory() / "lm.arpa", fuzz::text(input));
    fuzz::acceptErrors([&] {
        const auto model = ostrelline::ARPALanguageModel::load(file);
        model.score("hello", std::nullopt);
        model.score("world", std::string("hello"));
    });
}

VELMORA_FUZZ_TARGET(BpeTokenizer) {
    const auto directory = fuzz::scratchDirectory() / "tokenizer";
    fuzz::writeFile(directory / "tokenizer.json", fuzz::text(input));
    fuzz::acceptErrors([&] {
        const auto tokenizer = ostrelline::BpeTokenizer::load(directory);
        tokenizer->encode(sampleText, true, true);
        tokenizer->encode(sampleText, false, false);
    });
    fuzz::acceptErrors([&] { ostrelline::CtcTokenizer::load(directory); });
}

VELMORA_FUZZ_TARGET(SentencePiece) {
    const std::vector<std::uint8_t> model(input.begin(), input.end());
    fuzz::acceptErrors([&] {
        const ostrelline::SentencePieceTokenizer tokenizer(model);
        tokenizer.encode(sampleText);
    });
}

VELMORA_FUZZ_TARGET(Lexicon) {
    const auto directory = fuzz::scratchDirectory() / "kokoro";
    fuzz::writeFile(directory / "us_lexicon_cache.json", fuzz::text(input));
    fuzz::acceptErrors([&] {
        ostrelline::LexiconAssetCache cache;
        cache.ensureLoaded(directory, {"a", "b", "h", "\xc9\x99", "l", "o"});
        cache.lexicons();
    });
}

// A grammar file, gzipped or not; a grammar that loads is applied to a few
// texts (the engine must stay bounded whatever the arcs and weights).
VELMORA_FUZZ_TARGET(NormalizationGrammar) {
    const auto apply = [](const fst_text_normalizer::Grammar& grammar) {
        for (const char* text : {"", "12", "a", "hello 12 world"}) {
            fst_text_normalizer::engine::apply(grammar, text);
        }
    };
    try {
        apply(fst_text_normalizer::parseGrammar(input));
    } catch (const fst_text_normalizer::GrammarError&) {
    }
    try {
        apply(fst_text_normalizer::parseGrammarBinary(input));
    } catch (const fst_text_normalizer::GrammarError&) {
    }
}
