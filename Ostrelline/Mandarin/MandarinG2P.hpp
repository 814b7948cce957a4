#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Ostrelline/Mandarin/MandarinCustomLexicon.hpp"
#include "Ostrelline/Mandarin/MandarinG2pwModel.hpp"
#include "Ostrelline/Mandarin/MandarinJiebaHmm.hpp"
#include "Ostrelline/Mandarin/MandarinPinyinDict.hpp"
#include "Ostrelline/Mandarin/MandarinPinyinNormalizer.hpp"

namespace ostrelline {

/// Mandarin text to one phoneme string in the notation of the Kokoro
/// Mandarin voices: numbers spelled out, punctuation mapped, the text
/// segmented by the user lexicon, the dictionary's phrases and the optional
/// HMM segmenter, polyphones chosen by the optional g2pW model, then erhua,
/// tone sandhi and bopomofo encoding; punctuation and unconvertible text are
/// carried through as they stand, all concatenated without separators.
///
/// A value: copies share the (immutable) dictionary and segmenter and the
/// g2pW model object; `phonemize` only reads the pipeline.
class MandarinG2P {
public:
    struct Segment {
        enum class Kind { pinyin, syllables, punctuation, literal, bopomofoOverride };
        Kind kind = Kind::literal;
        /// `pinyin`: one dictionary reading per syllable.
        std::vector<std::string> pinyin;
        /// `pinyin`: the characters of the text the readings cover.
        std::size_t hanziCount = 0;
        /// `syllables`: given by a user-lexicon entry.
        std::vector<MandarinPinyinNormalizer::Syllable> syllables;
        /// `punctuation`, `literal`, `bopomofoOverride`.
        std::string text;
        /// `pinyin`, `syllables`: the character each syllable is read from,
        /// empty where readings and characters do not pair one to one.
        std::vector<std::string> chars;
        /// A character or phrase of a segmenter word after that word's start.
        bool continuesWord = false;

        bool operator==(const Segment&) const = default;
    };

    struct PolyphoneTarget {
        /// A `pinyin` segment of exactly one character.
        std::size_t segmentIdx = 0;
        /// That character's index in the normalised text.
        std::size_t charPos = 0;
        bool operator==(const PolyphoneTarget&) const = default;
    };

    struct SegmentResult {
        std::vector<Segment> segments;
        std::vector<PolyphoneTarget> targets;
    };

    MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                std::shared_ptr<MandarinG2pwModel> g2pw);
    MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon);

    /// The phoneme string; failures are `KokoroAneError::inputProcessingFailed`.
    std::string phonemize(std::string_view text) const;
    /// Any scalar is a CJK ideograph (or 〇).
    static bool looksLikeHanzi(std::string_view text);

    const MandarinCustomLexicon& customLexicon() const { return customLexicon_; }
    void setCustomLexicon(MandarinCustomLexicon lexicon) { customLexicon_ = std::move(lexicon); }

    const MandarinPinyinDict& dict() const { return *dict_; }
    const std::optional<MandarinJiebaHmm>& jiebaHmm() const { return *jiebaHmm_; }
    const std::shared_ptr<MandarinG2pwModel>& g2pw() const { return g2pw_; }

    /// The segments and polyphone targets of a character array.
    SegmentResult segment(const std::vector<std::string>& chars) const;
    /// Fullwidth punctuation to ASCII, corner brackets to curly quotes,
    /// white space squeezed to single blanks and trimmed.
    static std::string normalizeText(std::string_view text);

private:
    std::shared_ptr<const MandarinPinyinDict> dict_;
    std::shared_ptr<const std::optional<MandarinJiebaHmm>> jiebaHmm_;
    std::shared_ptr<MandarinG2pwModel> g2pw_;
    MandarinCustomLexicon customLexicon_;
};

}  // namespace ostrelline
