// The Mandarin front end's data files: the pinyin dictionary, the HMM
// segmenter's tables, the polyphone catalogue, the polyphone model's BERT
// vocabulary and the user lexicon. What loads is put to work on a mixed text.
#include <cstdint>
#include <string>
#include <vector>

#include "Ostrelline/Mandarin/MandarinBertTokenizer.hpp"
#include "Ostrelline/Mandarin/MandarinCustomLexicon.hpp"
#include "Ostrelline/Mandarin/MandarinG2P.hpp"
#include "Ostrelline/Mandarin/MandarinJiebaHmm.hpp"
#include "Ostrelline/Mandarin/MandarinPinyinDict.hpp"
#include "Ostrelline/Mandarin/MandarinPolyphoneCatalog.hpp"
#include "fuzz/FuzzTarget.hpp"
#include "platform/foundation/Text.hpp"

namespace {

using namespace velmora;
using ostrelline::MandarinG2P;
using ostrelline::MandarinPinyinDict;

// Fuzzed bytes become one data file at a time, and whatever loads is run over these texts. The
// segmenter and the G2P take them as raw UTF-8, while the tokenizer and the user lexicon take them
// split into graphemes. Where a target fuzzes something other than the dictionary,
// smallDictionary() stands behind the G2P, so phonemizing still has readings to work with.
const char* const sampleTexts[] = {
    "中国银行的行长说：你好！",
    "花儿 不是 12.5 个「一」，ok",
    "\xe4\xb8\xad\xcc\x81 e\xcc\x81 \xef\xbc\x8c\xe3\x80\x80\xe2\x80\xa6",
};

// Each text has its own acceptErrors call, so an error accepted for one does not keep the others
// from running.
void phonemizeSamples(const MandarinG2P& g2p) {
    for (const char* text : sampleTexts) fuzz::acceptErrors([&] { g2p.phonemize(text); });
}

// A few characters with readings, for the targets that fuzz another file.
MandarinPinyinDict smallDictionary() {
    // Phrases come first, then single characters. 行 is listed with two readings and also occurs
    // inside the phrase 银行, so the first sample text meets it both within a phrase and alone. 银
    // has no entry of its own and is covered only by the phrase.
    return MandarinPinyinDict({{"中国", {"zh\u014Dng", "gu\u00F3"}}, {"银行", {"y\u00EDn", "h\u00E1ng"}}},
                              {{U'中', {"zh\u014Dng"}},
                               {U'国', {"gu\u00F3"}},
                               {U'你', {"n\u01D0"}},
                               {U'好', {"h\u01CEo", "h\u00E0o"}},
                               {U'行', {"x\u00EDng", "h\u00E1ng"}},
                               {U'花', {"hu\u0101"}},
                               {U'儿', {"\u00E9r"}},
                               {U'不', {"b\u00F9"}}});
}

}  // namespace

// The two dictionary files: a little-endian 16-bit length, that many bytes
// of "pinyin_single.bin", the rest "pinyin_phrases.bin".
VELMORA_FUZZ_TARGET(PinyinDictionary) {
    // Without both length bytes there is nothing to split, and input.size() - 2 below would wrap
    // around.
    if (input.size() < 2) return;
    // The length is capped at what follows it, so both subspans stay in range. Bytes 05 01 state 5
    // + 256 = 261; in a 10-byte input that becomes 8, and the phrases are empty.
    const std::size_t singlesLength = std::min<std::size_t>(input[0] | input[1] << 8, input.size() - 2);
    const std::string_view singles = fuzz::text(input.subspan(2, singlesLength));
    const std::string_view phrases = fuzz::text(input.subspan(2 + singlesLength));
    fuzz::acceptErrors([&] {
        MandarinPinyinDict dict(MandarinPinyinDict::parsePhrases(phrases), MandarinPinyinDict::parseSingles(singles));
        // This must hold for an empty phrase table too.
        fuzz::expect(dict.maxPhraseCharCount() >= 1, "a longest phrase of at least one character");
        // The dictionary is moved away here, so checks on it belong above. No HMM is passed: the
        // pipeline works from the fuzzed dictionary without one.
        phonemizeSamples(MandarinG2P(std::move(dict), std::nullopt, nullptr));
    });
}

// The first byte picks the file: 0 the HMM tables (16 bytes of start
// table, 64 of transitions, the rest emissions), 1 "POLYPHONIC_CHARS.txt",
// 2 the BERT "vocab.txt".
VELMORA_FUZZ_TARGET(MandarinTables) {
    // The selector byte is read below, so it has to exist.
    if (input.empty()) return;
    const std::string_view data = fuzz::text(input.subspan(1));
    // The remainder gives every byte value a reader; 7, for instance, picks the catalogue.
    switch (input[0] % 3) {
        case 0:
            fuzz::acceptErrors([&] {
                // Short data fills the tables in order and leaves the later ones short or empty.
                // With 50 bytes, start gets 16, transitions 34 and emissions none; substr at
                // exactly the end yields an empty view and does not throw.
                const std::size_t start = std::min<std::size_t>(16, data.size());
                const std::size_t trans = std::min<std::size_t>(64, data.size() - start);
                ostrelline::MandarinJiebaHmm hmm(ostrelline::MandarinJiebaHmmTables(
                    data.substr(0, start), data.substr(start, trans), data.substr(start + trans)));
                for (const char* text : sampleTexts) {
                    std::string joined;
                    for (const auto& word : hmm.segment(text)) joined += word;
                    // Segmentation may only cut the text, never drop, add or change bytes, so the
                    // joined words must equal it exactly.
                    fuzz::expect(joined == text, "the words to make up the text");
                }
                // Comes after the segment checks because it moves the HMM into the pipeline.
                phonemizeSamples(MandarinG2P(smallDictionary(), std::move(hmm), nullptr));
            });
            break;
        case 1:
            fuzz::acceptErrors([&] {
                const ostrelline::MandarinPolyphoneCatalog catalog(data);
                for (const std::string& character : catalog.chars()) {
                    // A null result means the character is unknown, which must not happen for one
                    // that the catalogue itself lists.
                    const auto* candidates = catalog.candidates(character);
                    fuzz::expect(candidates != nullptr, "candidates of every listed character");
                    for (std::size_t index : *candidates) {
                        // The candidates are indices into the catalogue's labels, so one out of
                        // range would show up here as a missing label.
                        fuzz::expect(catalog.bopomofoDigitForm(index).has_value(), "every candidate a label");
                    }
                }
            });
            break;
        default: {
            const auto file = fuzz::writeFile(fuzz::scratchDirectory() / "vocab.txt", data);
            fuzz::acceptErrors([&] {
                const auto tokenizer = ostrelline::MandarinBertTokenizer::load(file);
                for (const char* text : sampleTexts) {
                    const auto chars = platform::text::graphemes(text);
                    for (std::size_t length : {0, 4, 64}) {
                        const auto encoded = tokenizer.encode(chars, length);
                        // Two entries are the minimum, so the requested lengths 0, 4 and 64 must
                        // give exactly 2, 4 and 64 ids, however many graphemes the text has.
                        fuzz::expect(encoded.inputIds.size() == std::max<std::size_t>(length, 2),
                                     "the encoding padded to its length");
                    }
                }
            });
            break;
        }
    }
}

// A user lexicon file, consulted by the pipeline over a small dictionary.
VELMORA_FUZZ_TARGET(MandarinLexicon) {
    fuzz::acceptErrors([&] {
        auto lexicon = ostrelline::MandarinCustomLexicon::parse(fuzz::text(input));
        const std::vector<std::string> chars = platform::text::graphemes(sampleTexts[0]);
        // Every start position is tried, the last grapheme included, where only a match of length
        // 1 fits.
        for (std::size_t from = 0; from < chars.size(); ++from) {
            if (const auto match = lexicon.longestMatch(chars, from)) {
                // Positions and lengths count graphemes, not bytes.
                fuzz::expect(match->length >= 1 && from + match->length <= chars.size(), "a match inside the text");
            }
        }
        // Merging the lexicon with itself makes each of its entries meet a duplicate.
        phonemizeSamples(MandarinG2P(smallDictionary(), lexicon.merged(lexicon)));
    });
}
