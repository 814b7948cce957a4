// The Mandarin text front end: segmentation, polyphone choice and the assembly of the phoneme string.
#include "Ostrelline/Mandarin/MandarinG2P.hpp"

#include <algorithm>
#include <map>

#include "Ostrelline/Foundation/AppLogger.hpp"
#include "Ostrelline/Mandarin/MandarinBopomofoMap.hpp"
#include "Ostrelline/Mandarin/MandarinNumberNormalizer.hpp"
#include "Ostrelline/Mandarin/MandarinToneSandhi.hpp"
#include "Ostrelline/TextFrontEnd/KokoroAneError.hpp"
#include "platform/foundation/Error.hpp"
#include "platform/foundation/Text.hpp"

namespace ostrelline {

namespace text = platform::text;
using Syllable = MandarinPinyinNormalizer::Syllable;

namespace {

// Turns Mandarin text into one phoneme string. phonemize normalises the input, splits it into
// characters and has segment cut these into readings, literals and punctuation. If a g2pW model is
// present, it may replace the dictionary's reading of characters that have several. Readings then
// gather in a Pending run, where erhua and tone changes are applied across neighbours, until a
// literal or punctuation mark flushes the run to the output. Positions tie the stages together:
// polyphone targets hold indexes into both the segment list and the character list, so neither may
// shift before the model's choices are put in.
const AppLogger& logger() {
    static const AppLogger instance("MandarinG2P");
    return instance;
}

// Decodes just the first code point of a character that may hold several. The lead byte gives the
// length, so 儿 with lead 0xE5 takes 3 bytes; the length is capped at what is there. An empty
// character gives 0 and so counts as ASCII for the caller below.
char32_t firstScalar(std::string_view character) {
    if (character.empty()) return 0;
    const auto lead = static_cast<unsigned char>(character[0]);
    if (lead < 0x80) return lead;
    const std::size_t length = lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    const std::u32string scalars = text::toUTF32(character.substr(0, std::min(length, character.size())));
    return scalars.empty() ? 0 : scalars[0];
}

bool isASCIIOrPunctuation(const std::string& character) {
    // The set is needed beside the range test because it also holds marks outside ASCII, such as
    // the dashes and curly quotes.
    return firstScalar(character) <= 0x7F || MandarinBopomofoMap::allowedPunctuation().contains(character);
}

/// `chars` when there is one per syllable; otherwise no pairing (an empty
/// character for each syllable).
std::vector<std::string> pairedChars(const std::vector<std::string>& chars, std::size_t syllables) {
    // Empty characters keep the list as long as the syllables while matching nothing, so an
    // unpaired 儿 is never taken for a suffix.
    return chars.size() == syllables ? chars : std::vector<std::string>(syllables);
}

MandarinG2P::Segment pinyinSegment(std::vector<std::string> readings, std::vector<std::string> chars) {
    MandarinG2P::Segment segment;
    segment.kind = MandarinG2P::Segment::Kind::pinyin;
    // Taken from the original characters, before pairing may replace them with empty ones.
    segment.hanziCount = chars.size();
    segment.chars = pairedChars(chars, readings.size());
    segment.pinyin = std::move(readings);
    return segment;
}

MandarinG2P::Segment textSegment(MandarinG2P::Segment::Kind kind, std::string value) {
    MandarinG2P::Segment segment;
    segment.kind = kind;
    segment.text = std::move(value);
    return segment;
}

/// The tokens of one user-lexicon entry: runs of syllables and runs of
/// bopomofo, each run one segment, in order.
/// `chars` are the entry's characters; a run of syllables that pairs with
/// them one to one carries them along.
void emitLexiconHit(const std::vector<MandarinCustomLexicon::Token>& tokens, const std::vector<std::string>& chars,
                    std::vector<MandarinG2P::Segment>& out) {
    std::vector<Syllable> syllables;
    std::string bopomofo;
    // Only one of the two buffers is filled at a time, because a token of one kind closes the run
    // of the other before it is added. That keeps the segments in token order.
    const auto close = [&] {
        if (!syllables.empty()) {
            MandarinG2P::Segment segment;
            segment.kind = MandarinG2P::Segment::Kind::syllables;
            // Equal sizes mean that the entry has no bopomofo token. Without this test, one
            // character written as a syllable plus bopomofo would pair with the syllable just
            // because both counts are 1.
            segment.chars = pairedChars(tokens.size() == syllables.size() ? chars : std::vector<std::string>(),
                                        syllables.size());
            segment.syllables = std::move(syllables);
            out.push_back(std::move(segment));
            // A moved-from container has no guaranteed content, so it is cleared before the next
            // run uses it.
            syllables.clear();
        }
        if (!bopomofo.empty()) {
            out.push_back(textSegment(MandarinG2P::Segment::Kind::literal, std::move(bopomofo)));
            bopomofo.clear();
        }
    };
    for (const MandarinCustomLexicon::Token& token : tokens) {
        if (token.kind() == MandarinCustomLexicon::Token::Kind::syllable) {
            if (!bopomofo.empty()) close();
            syllables.push_back(token.syllable());
        } else {
            if (!syllables.empty()) close();
            bopomofo += token.bopomofo();
        }
    }
    close();
}

/// Words in which 儿 is a syllable of its own, not the diminutive suffix.
bool endsWordWithFullEr(const std::vector<std::string>& chars, std::size_t at) {
    static const std::vector<std::vector<std::string>> words = {
        {"女", "儿"}, {"婴", "儿"}, {"幼", "儿"}, {"孤", "儿"}, {"男", "儿"}, {"健", "儿"}, {"胎", "儿"},
        {"少", "儿"}, {"宠", "儿"}, {"患", "儿"}, {"育", "儿"}, {"弃", "儿"}, {"妻", "儿"}};
    return std::any_of(words.begin(), words.end(), [&](const std::vector<std::string>& word) {
        // Keeps the start of the comparison inside the list: for a two-character word, at = 0 is
        // refused and at = 1 starts at 0.
        return at + 1 >= word.size() &&
               std::equal(word.begin(), word.end(), chars.begin() + static_cast<std::ptrdiff_t>(at + 1 - word.size()));
    });
}

/// The syllables of one run with, for each, its character and its word:
/// erhua folds only the suffix 儿 and the tone changes see the words. A
/// g2pW choice stands in the run with its tone, so that its neighbours
/// change by it (不 before hào is bú), and is written as the model gave it.
struct Pending {
    // The four vectors run in parallel, one element per syllable. wordOf holds a word number
    // counted from 0, and `words` is the count so far.
    std::vector<Syllable> syllables;
    std::vector<std::string> chars;
    std::vector<std::size_t> wordOf;
    std::vector<std::string> verbatim;  // a g2pW choice's text, else empty
    std::size_t words = 0;

    void add(const std::vector<Syllable>& more, const MandarinG2P::Segment& segment) {
        // A segment that continues a word shares its number: a word cut into a phrase and a single
        // character gets 0, 0, 0. If a flush has emptied the run in between, there is no word to
        // continue and a new one starts.
        if (!(segment.continuesWord && words > 0)) ++words;
        syllables.insert(syllables.end(), more.begin(), more.end());
        for (std::size_t k = 0; k < more.size(); ++k) {
            chars.push_back(k < segment.chars.size() ? segment.chars[k] : std::string());
            wordOf.push_back(words - 1);
            verbatim.emplace_back();
        }
    }

    /// A g2pW choice ("ㄏㄠ4"): false when its text ends in no tone digit.
    bool addOverride(const MandarinG2P::Segment& segment) {
        const char tone = segment.text.empty() ? 0 : segment.text.back();
        // The caller then writes the text as a literal, since without a tone the choice cannot
        // take part in the tone changes.
        if (tone < '1' || tone > '5') return false;
        // The empty base could not be encoded; it is never tried, because the verbatim text set
        // next takes its place in the output. The syllable is there to show its tone to the
        // neighbours.
        add({Syllable{"", tone - '0', false}}, segment);
        verbatim.back() = segment.text;
        return true;
    }

    /// 儿 is the suffix when it ends its word (alone after another word, or
    /// the last character of one) and that word is not one where it is a
    /// syllable of its own.
    bool isErSuffix(std::size_t k) const {
        if (chars[k] != "儿") return false;
        // A 儿 followed by another syllable of its own word, as in 儿子, is not at the word's end.
        if (k + 1 < syllables.size() && wordOf[k + 1] == wordOf[k]) return false;
        return !endsWordWithFullEr(chars, k);
    }

    void applyErhuaAndSandhi() {
        std::vector<bool> suffix(syllables.size());
        // Decided for the whole run before merging, while syllables, chars and wordOf still share
        // the same indexes.
        for (std::size_t k = 0; k < syllables.size(); ++k) suffix[k] = isErSuffix(k);
        // kept[k] is the old index of the syllable now at position k, so characters and verbatim
        // texts are picked through it to line up again.
        const std::vector<std::size_t> kept = MandarinErhua::merge(syllables, suffix);
        std::vector<std::string> keptChars, keptVerbatim;
        // Half-open ranges over the kept syllables, one per word. Word numbers 0, 0, 1 give [0, 2)
        // and [2, 3); a word whose only syllable was folded away gets no range.
        std::vector<MandarinToneSandhiPOS::Word> ranges;
        for (std::size_t k = 0; k < kept.size(); ++k) {
            keptChars.push_back(chars[kept[k]]);
            keptVerbatim.push_back(verbatim[kept[k]]);
            const auto index = static_cast<std::ptrdiff_t>(k);
            if (k == 0 || wordOf[kept[k]] != wordOf[kept[k - 1]]) ranges.push_back({index, index + 1});
            else ranges.back().upper = index + 1;
        }
        // No part-of-speech tagger here: numerals are recognised by their characters.
        MandarinToneSandhiPOS::apply(syllables, ranges, std::vector<std::string>(ranges.size()), keptChars);
        // Only syllables and verbatim are realigned. chars and wordOf still follow the old
        // indexes, so the run must be reset before anything is added to it.
        verbatim = std::move(keptVerbatim);
    }
};

// The caller keeps from + length within the list; nothing is checked here.
std::string joined(const std::vector<std::string>& chars, std::size_t from, std::size_t length) {
    std::string out;
    for (std::size_t k = from; k < from + length; ++k) out += chars[k];
    return out;
}

}  // namespace

// Dictionary and segmenter are held as shared constant objects, so copies of this class share them
// instead of duplicating the tables.
MandarinG2P::MandarinG2P(MandarinPinyinDict dict, std::optional<MandarinJiebaHmm> jiebaHmm,
                         std::shared_ptr<MandarinG2pwModel> g2pw)
    : dict_(std::make_shared<const MandarinPinyinDict>(std::move(dict))),
      jiebaHmm_(std::make_shared<const std::optional<MandarinJiebaHmm>>(std::move(jiebaHmm))), g2pw_(std::move(g2pw)) {}

MandarinG2P::MandarinG2P(MandarinPinyinDict dict, MandarinCustomLexicon customLexicon)
    : MandarinG2P(std::move(dict), std::nullopt, nullptr) {
    // Assigned in the body because a delegating constructor cannot also initialise members.
    customLexicon_ = std::move(customLexicon);
}

// One Han character anywhere is enough, even in mostly Latin text. U+3007, the ideographic zero,
// lies outside the ideograph blocks and is tested by itself.
bool MandarinG2P::looksLikeHanzi(std::string_view input) {
    for (const char32_t s : text::toUTF32(input)) {
        if ((s >= 0x3400 && s <= 0x4DBF) || (s >= 0x4E00 && s <= 0x9FFF) || (s >= 0xF900 && s <= 0xFAFF) ||
            (s >= 0x20000 && s <= 0x2FA1F) || (s >= 0x30000 && s <= 0x3134F) || s == 0x3007) {
            return true;
        }
    }
    return false;
}

// Folds full-width marks to the forms in the punctuation set; without this, segment would put them
// in a Han run. Corner brackets become curly quotes.
std::string MandarinG2P::normalizeText(std::string_view input) {
    static const std::map<std::string, std::string, std::less<>> mapped = {
        {"\uFF0C", ","}, {"\u3001", ","}, {"\u3002", "."}, {"\uFF01", "!"},      {"\uFF1F", "?"},
        {"\uFF1B", ";"}, {"\uFF1A", ":"}, {"\uFF08", "("}, {"\uFF09", ")"},      {"\uFF0F", "/"},
        {"\u300C", "\u201C"}, {"\u300E", "\u201C"}, {"\u300D", "\u201D"}, {"\u300F", "\u201D"},
    };
    std::string out;
    bool inWhitespace = false;
    for (const std::string& c : text::graphemes(input)) {
        if (const auto found = mapped.find(c); found != mapped.end()) {
            out += found->second;
            inWhitespace = false;
        } else if (text::isWhitespaceOrNewline(firstScalar(c))) {
            // A stretch of whitespace gives one space, and none at the start because nothing has
            // been written yet. A trailing one is removed by the final trim.
            if (!inWhitespace && !out.empty()) out += ' ';
            inWhitespace = true;
        } else {
            out += c;
            inWhitespace = false;
        }
    }
    return text::trimmingWhitespaceAndNewlines(out);
}

MandarinG2P::SegmentResult MandarinG2P::segment(const std::vector<std::string>& chars) const {
    SegmentResult result;
    std::vector<Segment>& segments = result.segments;
    std::string literal;
    std::vector<std::string> run;
    // Index in chars of the run's first character; it turns positions in the run into the
    // positions reported for polyphones.
    std::size_t runStart = 0;
    const std::size_t n = chars.size();
    // At least 2, so that two-character phrases are tried whatever length the dictionary reports.
    const std::size_t longestPhrase = static_cast<std::size_t>(std::max(dict_->maxPhraseCharCount(), 2));
    const MandarinPinyinDict::Phrases& phrases = dict_->phrases();

    // Literal text is always older than the current Han run, because ASCII flushes the run before
    // adding to it. flushHanziRun can therefore emit the literal first and keep the text order.
    const auto flushLiteral = [&] {
        if (literal.empty()) return;
        segments.push_back(textSegment(Segment::Kind::literal, std::move(literal)));
        literal.clear();
    };
    // The run's words are the segmenter's (the whole run without one). A
    // phrase is looked up inside a word, or over whole words each of which is
    // a phrase itself or a single character: it never cuts a word in two.
    const auto flushHanziRun = [&] {
        if (run.empty()) return;
        flushLiteral();
        const bool segmented = jiebaHmm_->has_value();
        std::vector<std::size_t> wordEnds;
        if (segmented) {
            for (const std::string& word : (*jiebaHmm_)->segment(joined(run, 0, run.size()))) {
                // Running ends in characters: words of 2, 1 and 3 characters give 2, 3, 6.
                wordEnds.push_back((wordEnds.empty() ? 0 : wordEnds.back()) + text::graphemes(word).size());
            }
        }
        // Ends that do not add up to the run would index past it or leave characters out, so the
        // whole run then counts as one word.
        if (wordEnds.empty() || wordEnds.back() != run.size()) wordEnds = {run.size()};
        // Whether a phrase may cover each word whole.
        std::vector<bool> coverable(wordEnds.size());
        for (std::size_t w = 0, start = 0; w < wordEnds.size(); start = wordEnds[w++]) {
            coverable[w] = wordEnds[w] - start == 1 || phrases.contains(joined(run, start, wordEnds[w] - start));
        }
        // Whether a phrase from the start of word `w` may end at `end`, beyond that word.
        const auto mayCover = [&](std::size_t w, std::size_t end) {
            // With ends 2, 3, 6, a phrase from word 0 may end at 3 if both words are coverable,
            // but not at 4, which lies inside the third word.
            for (; w < wordEnds.size() && wordEnds[w] <= end; ++w) {
                if (!coverable[w]) return false;
                if (wordEnds[w] == end) return true;
            }
            return false;
        };
        // Advances with i and stays in range, since the last word end equals the run's size and i
        // is below it.
        std::size_t word = 0;
        for (std::size_t i = 0; i < run.size();) {
            while (wordEnds[word] <= i) ++word;
            const std::size_t wordStart = word == 0 ? 0 : wordEnds[word - 1];
            const std::size_t wordEnd = wordEnds[word];
            // Without a segmenter this stays false, so each phrase or single character counts as a
            // word of its own.
            const bool continuesWord = segmented && i > wordStart;
            // Longest phrase first. A hit leaves the loop with length at 2 or more; running out
            // leaves it at 1, and that is how the code below tells the two apart.
            std::size_t length = std::min(run.size() - i, longestPhrase);
            for (; length >= 2; --length) {
                // Inside the current word any phrase may match. Beyond its end, the phrase must
                // start with the word and end on a later word's boundary.
                if (i + length > wordEnd && !(i == wordStart && mayCover(word, i + length))) continue;
                if (const auto found = phrases.find(joined(run, i, length)); found != phrases.end()) {
                    segments.push_back(pinyinSegment(found->second, {run.begin() + static_cast<std::ptrdiff_t>(i),
                                                                     run.begin() + static_cast<std::ptrdiff_t>(i + length)}));
                    segments.back().continuesWord = continuesWord;
                    break;
                }
            }
            if (length >= 2) {
                i += length;
                continue;
            }
            const auto found = dict_->singles().find(static_cast<uint32_t>(firstScalar(run[i])));
            if (found != dict_->singles().end() && !found->second.empty()) {
                if (found->second.size() > 1) {
                    // Recorded before the segment is pushed, so the current size is the index the
                    // segment is about to get. Characters covered by a phrase never become
                    // targets, as the phrase settles their reading.
                    result.targets.push_back({.segmentIdx = segments.size(), .charPos = runStart + i});
                }
                // The first reading is the default, which stands unless the g2pW model chooses
                // another.
                segments.push_back(pinyinSegment({found->second.front()}, {run[i]}));
                segments.back().continuesWord = continuesWord;
            } else {
                // A character without a reading passes through as text and later ends the run of
                // syllables around it.
                segments.push_back(textSegment(Segment::Kind::literal, run[i]));
            }
            ++i;
        }
        run.clear();
    };

    for (std::size_t i = 0; i < n;) {
        const std::string& c = chars[i];
        // Tested before the lexicon, so a lexicon match never starts at such a character, although
        // it may extend over one.
        if (isASCIIOrPunctuation(c)) {
            flushHanziRun();
            if (MandarinBopomofoMap::allowedPunctuation().contains(c)) {
                flushLiteral();
                segments.push_back(textSegment(Segment::Kind::punctuation, c));
            } else {
                literal += c;
            }
            ++i;
            continue;
        }
        // Asked at each remaining position, even in the middle of a Han run. A hit cuts the run
        // there, so the segmenter and the phrases never see the matched characters.
        if (const auto match = customLexicon_.longestMatch(chars, i)) {
            flushHanziRun();
            flushLiteral();
            emitLexiconHit(match->tokens, {chars.begin() + static_cast<std::ptrdiff_t>(i),
                                           chars.begin() + static_cast<std::ptrdiff_t>(i + match->length)},
                           segments);
            i += match->length;
            continue;
        }
        if (run.empty()) runStart = i;
        run.push_back(c);
        ++i;
    }
    // Same order as in the loop: a literal waiting before the run goes out with it, and the second
    // call covers a text that ends in a literal.
    flushHanziRun();
    flushLiteral();
    return result;
}

std::string MandarinG2P::phonemize(std::string_view input) const {
    const std::string normalized = normalizeText(MandarinNumberNormalizer::normalize(input));
    if (normalized.empty()) throw KokoroAneError::inputProcessingFailed("(empty input)");
    const std::vector<std::string> chars = text::graphemes(normalized);
    SegmentResult segmented = segment(chars);
    std::vector<Segment>& segments = segmented.segments;

    if (g2pw_ && !segmented.targets.empty()) {
        std::vector<std::ptrdiff_t> positions;
        positions.reserve(segmented.targets.size());
        for (const PolyphoneTarget& target : segmented.targets) {
            // Positions index the same character list that the model is given.
            positions.push_back(static_cast<std::ptrdiff_t>(target.charPos));
        }
        try {
            const std::map<std::size_t, std::string> labels = g2pw_->disambiguate(chars, positions);
            for (const PolyphoneTarget& target : segmented.targets) {
                const auto found = labels.find(target.charPos);
                // A position without a label keeps the dictionary's reading.
                if (found == labels.end()) continue;
                Segment chosen = textSegment(Segment::Kind::bopomofoOverride,
                                             MandarinPolyphoneCatalog::toneDigitForm(found->second));
                // Characters and word link come from the replaced segment, so the suffix test and
                // word ranges work as before. The exchange is one for one, which keeps the other
                // targets' segment indexes valid.
                chosen.chars = segments[target.segmentIdx].chars;
                chosen.continuesWord = segments[target.segmentIdx].continuesWord;
                segments[target.segmentIdx] = std::move(chosen);
            }
        } catch (const platform::CancellationError&) {
            // Cancellation must reach the caller and not be treated as a model failure. Other
            // standard exceptions only cost the model's choices, and synthesis goes on with the
            // dictionary's readings.
            throw;
        } catch (const std::exception& error) {
            logger().warning("g2pW disambiguation failed (" + platform::describe(error) +
                             ") \u2014 falling back to dict pick");
        }
    }

    std::string out;
    Pending pending;
    const auto flushPending = [&] {
        if (pending.syllables.empty()) return;
        // Must come before the loop, since merging may change the number of syllables; verbatim is
        // realigned there to the same indexes.
        pending.applyErhuaAndSandhi();
        for (std::size_t k = 0; k < pending.syllables.size(); ++k) {
            const Syllable& syllable = pending.syllables[k];
            if (!pending.verbatim[k].empty()) {
                out += pending.verbatim[k];
            } else if (const auto encoded = MandarinBopomofoMap::encode(syllable.base, syllable.tone, syllable.erhua)) {
                out += *encoded;
            } else {
                // One syllable that cannot be encoded is logged and left out, so it does not fail
                // the whole text.
                logger().warning("Mandarin G2P dropped untranslatable syllable '" + syllable.base +
                                 std::to_string(syllable.tone) + "'");
            }
        }
        // Resets the word count too, so a later segment marked as continuing a word starts a fresh
        // one.
        pending = {};
    };
    for (const Segment& segment : segments) {
        switch (segment.kind) {
            case Segment::Kind::pinyin: {
                std::vector<Syllable> syllables;
                for (const std::string& reading : segment.pinyin) {
                    syllables.push_back(MandarinPinyinNormalizer::normalize(reading));
                }
                pending.add(syllables, segment);
                break;
            }
            case Segment::Kind::syllables:
                pending.add(segment.syllables, segment);
                break;
            case Segment::Kind::bopomofoOverride:
                // The break leaves the switch. A choice without a tone digit falls through and is
                // written like a literal.
                if (pending.addOverride(segment)) break;
                [[fallthrough]];
            case Segment::Kind::punctuation:
            case Segment::Kind::literal:
                // The waiting syllables go out first to keep the text order. It also means that
                // erhua and tone changes never reach across punctuation or literal text.
                flushPending();
                out += segment.text;
                break;
        }
    }
    // Text that ends in syllables has nothing after it to trigger the flush.
    flushPending();
    // The normalised text was not empty, so this is reached when its syllables were all dropped as
    // untranslatable.
    if (out.empty()) {
        throw KokoroAneError::inputProcessingFailed("Mandarin G2P produced no phonemes for input '" +
                                                    std::string(input) + "'");
    }
    return out;
}

}  // namespace ostrelline
